// The local-file origin's Range header parser, on any header and file size: it answers the
// whole file, a range inside the file, or unsatisfiable, and a range it answers reads back
// the same when written as a header again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "shell/byte_range.hpp"

using namespace zelvo::shell;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::uint64_t kSizes[] = {0, 1, 2, 100, 65536, 1ull << 32, UINT64_MAX - 1, UINT64_MAX};

void check_one(std::string_view header, std::uint64_t size) {
  const RangeRequest range = parse_range_header(header, size);
  if (const auto* part = std::get_if<ByteRange>(&range)) {
    check(part->first <= part->last);
    check(part->last < size);
    const std::string again =
        "bytes=" + std::to_string(part->first) + "-" + std::to_string(part->last);
    const RangeRequest reread = parse_range_header(again, size);
    check(std::holds_alternative<ByteRange>(reread) && std::get<ByteRange>(reread) == *part);
  } else if (std::holds_alternative<Unsatisfiable>(range)) {
    // Only a range that starts past the end, or asks for no bytes, is unsatisfiable; either
    // way, it is so for an empty file too.
    check(std::holds_alternative<Unsatisfiable>(parse_range_header(header, 0)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t file_size : kSizes) check_one(header, file_size);
  return 0;
}

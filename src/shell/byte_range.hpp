#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace zelvo::shell {

struct WholeFile {};  // no Range header, or one we may ignore (malformed, several ranges)
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
struct Unsatisfiable {};

using RangeRequest = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// Reads one HTTP Range header value against a file of `size` bytes. Several ranges are
// answered with the whole file, which HTTP allows.
RangeRequest parse_range_header(std::string_view header, std::uint64_t size);

}  // namespace zelvo::shell

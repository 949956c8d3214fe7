// The runner's line cutting, fed in pieces whose sizes the input itself chooses, against the
// plainest statement of the rule: cut at the first line feed of the unread bytes, else at
// their first carriage return, else wait for more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/process/line_cutter.hpp"

using zelvo::core::LineCutter;

namespace {

void cut_reference(std::string& unread, std::vector<std::string>& lines) {
  for (;;) {
    auto end = unread.find('\n');
    if (end == std::string::npos) end = unread.find('\r');
    if (end == std::string::npos) return;
    lines.push_back(unread.substr(0, end + 1));
    unread.erase(0, end + 1);
  }
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::string> chunks;
  while (provider.remaining_bytes() > 0) {
    // Piece sizes are read from the end of the input, the bytes from its front.
    const auto length = provider.ConsumeIntegralInRange<std::size_t>(0, 96);
    chunks.push_back(provider.ConsumeBytesAsString(length));
  }

  LineCutter cutter;
  std::string input, unread;
  std::vector<std::string> lines, expected;
  for (const auto& chunk : chunks) {
    input += chunk;
    unread += chunk;
    // Each piece must hand out exactly the lines the rule cuts by then, no later.
    for (auto& line : cutter.feed(chunk)) lines.push_back(std::move(line));
    cut_reference(unread, expected);
    check(lines.size() == expected.size() && (lines.empty() || lines.back() == expected.back()));
  }
  check(lines == expected);
  const auto rest = cutter.finish();
  check(rest.has_value() == !unread.empty());
  check(!cutter.finish().has_value());  // the rest is handed out once

  std::string joined;
  for (const auto& line : lines) {
    check(!line.empty());
    const char last = line.back();
    check(last == '\n' || last == '\r');
    // One terminator per line, at its end; a line ended by CR holds no LF at all.
    const std::string_view body(line.data(), line.size() - 1);
    check(body.find('\n') == std::string_view::npos);
    if (last == '\r') check(body.find('\r') == std::string_view::npos);
    joined += line;
  }
  if (rest) {
    check(rest->find_first_of("\r\n") == std::string::npos);
    joined += *rest;
  }
  check(joined == input);
  return 0;
}

/*
 * Turns the text of one HTTP Range header into the whole file, one inclusive byte range or an
 * unsatisfiable result. Text that does not parse falls back to the whole file; unsatisfiable is
 * for a well-formed range that covers no byte of the file. A returned range satisfies first <=
 * last < size, so a caller can seek and count from it directly.
 */
#include "shell/byte_range.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace zelvo::shell {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  // all_of holds for empty text, so without this check "bytes=-" would pass as a suffix of length
  // 0.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits to a number; one too large for 64 bits saturates, which every size comparison
// below then treats correctly.
std::uint64_t to_number(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars leaves `value` at 0 on overflow, so a huge number would otherwise read as 0.
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  return value;
}

bool starts_with_unit(std::string_view header) {
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != unit[i]) return false;
  }
  return true;
}

}  // namespace

RangeRequest parse_range_header(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (!starts_with_unit(header)) return WholeFile{};
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return WholeFile{};
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  const std::string_view first_text = trim(spec.substr(0, dash));
  const std::string_view last_text = trim(spec.substr(dash + 1));

  if (first_text.empty()) {  // suffix: the last N bytes
    if (!all_digits(last_text)) return WholeFile{};
    const std::uint64_t length = to_number(last_text);
    if (length == 0 || size == 0) return Unsatisfiable{};
    // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives 0 to 999: the
    // comparison keeps the subtraction from wrapping.
    return ByteRange{size > length ? size - length : 0, size - 1};
  }
  if (!all_digits(first_text)) return WholeFile{};
  const std::uint64_t first = to_number(first_text);
  // An open end such as "bytes=500-" keeps this maximum, which the min below cuts to size - 1.
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    if (!all_digits(last_text)) return WholeFile{};
    last = to_number(last_text);
    if (last < first) return WholeFile{};
  }
  // Also catches size 0, so size - 1 below cannot wrap.
  if (first >= size) return Unsatisfiable{};
  return ByteRange{first, std::min(last, size - 1)};
}

}  // namespace zelvo::shell

#pragma once

// std::from_chars for double, with a fallback for a standard library that lacks it (libc++ 16,
// and Apple's). The code calls it as the standard says; the fallback lives in namespace std only
// until the library brings its own. It reads what the core reads: an optional minus, digits with
// an optional point, an optional exponent; never the locale's decimal sign, hexadecimal, inf or
// nan.

#include <charconv>
#include <version>

#if !defined(__cpp_lib_to_chars)

#include <cctype>
#include <locale>
#include <sstream>
#include <string>
#include <system_error>

namespace zelvo::compat {

inline std::from_chars_result from_chars(const char* first, const char* last, double& value,
                                         std::chars_format = std::chars_format::general) {
  const auto digit = [](const char* at) {
    return std::isdigit(static_cast<unsigned char>(*at)) != 0;
  };
  const char* at = first;
  if (at != last && *at == '-') ++at;
  const char* digits = at;
  while (at != last && digit(at)) ++at;
  bool any = at != digits;
  if (at != last && *at == '.') {
    const char* fraction = ++at;
    while (at != last && digit(at)) ++at;
    any = any || at != fraction;
  }
  if (!any) return {first, std::errc::invalid_argument};
  if (at != last && (*at == 'e' || *at == 'E')) {
    const char* exponent = at + 1;
    if (exponent != last && (*exponent == '+' || *exponent == '-')) ++exponent;
    const char* exponent_digits = exponent;
    while (exponent != last && digit(exponent)) ++exponent;
    if (exponent != exponent_digits) at = exponent;
  }
  // The classic locale, whatever the process's is: a French one would want a comma.
  std::istringstream text(std::string(first, at));
  text.imbue(std::locale::classic());
  double read = 0;
  text >> read;
  if (text.fail()) return {at, std::errc::result_out_of_range};
  value = read;
  return {at, std::errc()};
}

}  // namespace zelvo::compat

namespace std {
using zelvo::compat::from_chars;
}  // namespace std

#endif

#pragma once

// Reading JSON arguments with worded errors, shared by the core's commands and the shell's
// plug-in calls so that every argument error of the bridge reads the same, e.g.
// "invalid args `time` for command `render_preview_frame`: invalid type: string \"2\", expected
// f64". Nothing here throws.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "wire/json.hpp"

namespace zelvo::wire {

template <typename T>
using Decoded = std::expected<T, std::string>;

// Shortest round-trip digits, with ".0" kept on integral values so a float never reads
// as an integer in a message.
inline std::string describe_float(double value) {
  auto text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// How a JSON value is named in a decoding error: "floating point `15.5`", "integer `-1`",
// "string \"abc\"", "boolean `true`", "null", "map", "sequence".
inline std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", describe_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unexpected value";
}

// "invalid type: string \"2\", expected f64": the value is of another kind.
inline std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

// "invalid value: integer `-1`, expected u32": the right kind, out of range.
inline std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}

// The bridge's prefix of an error about one argument of a call.
inline std::string invalid_arg(std::string_view key, std::string_view command,
                               std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

// The bridge's text for an argument the call left out.
inline std::string missing_arg(std::string_view key, std::string_view command) {
  return invalid_arg(key, command, fmt::format("command {} missing required key {}", command, key));
}

inline Decoded<std::string> decode_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

inline Decoded<bool> decode_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

inline Decoded<double> decode_f64(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

// Only JSON integers qualify: 15.0 is a float and is refused like 15.5.
template <typename Int>
Decoded<Int> decode_integer(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (std::in_range<Int>(n)) return static_cast<Int>(n);
    return std::unexpected(invalid_value(value, expected));
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (std::in_range<Int>(n)) return static_cast<Int>(n);
    return std::unexpected(invalid_value(value, expected));
  }
  return std::unexpected(invalid_type(value, expected));
}

inline Decoded<std::uint32_t> decode_u32(const Json& value) {
  return decode_integer<std::uint32_t>(value, "u32");
}

inline Decoded<std::int32_t> decode_i32(const Json& value) {
  return decode_integer<std::int32_t>(value, "i32");
}

inline Decoded<std::uint64_t> decode_u64(const Json& value) {
  return decode_integer<std::uint64_t>(value, "u64");
}

// A sequence of strings; the first element that is not one is the error.
inline Decoded<std::vector<std::string>> decode_strings(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> strings;
  strings.reserve(value.size());
  for (const Json& element : value) {
    auto text = decode_string(element);
    if (!text) return std::unexpected(std::move(text.error()));
    strings.push_back(std::move(*text));
  }
  return strings;
}

// The value under `key`, or null when `object` is no object or has no such key.
inline const Json* find_key(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// One argument of a call, decoded by `decode`; every failure carries the bridge's prefix.
template <typename Decode>
auto required_arg(const Json& args, std::string_view key, std::string_view command, Decode decode)
    -> decltype(decode(args)) {
  const Json* value = find_key(args, key);
  if (value == nullptr) return std::unexpected(missing_arg(key, command));
  auto decoded = decode(*value);
  if (!decoded) return std::unexpected(invalid_arg(key, command, decoded.error()));
  return decoded;
}

// An argument that may be left out, and then takes `fallback`; null is a type error, not an
// absence.
template <typename Decode, typename T>
auto optional_arg(const Json& args, std::string_view key, std::string_view command, Decode decode,
                  T fallback) -> decltype(decode(args)) {
  if (find_key(args, key) == nullptr) return fallback;
  return required_arg(args, key, command, decode);
}

// An argument that may be left out or sent as null, and then takes `fallback`.
template <typename Decode, typename T>
auto nullable_arg(const Json& args, std::string_view key, std::string_view command, Decode decode,
                  T fallback) -> decltype(decode(args)) {
  const Json* value = find_key(args, key);
  if (value == nullptr || value->is_null()) return fallback;
  return required_arg(args, key, command, decode);
}

}  // namespace zelvo::wire

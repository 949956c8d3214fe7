/*
 * Converts export options between JSON and ExportOptions. Decoding passes each known key through a
 * FieldReader, which applies a small typed decoder, writes the value straight into the options and
 * remembers the first problem; finish then returns either the options or one message. The messages
 * name the offending value through describe_json_value. to_json writes the same keys that
 * decode_export_options reads, so its result can be decoded again.
 */
#include "core/export_options.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace zelvo::core {
namespace {

using Json = nlohmann::json;
// Holds either the decoded value or the message for the user of the JSON, so decoders report bad
// input without throwing.
template <typename T>
using Decoded = std::expected<T, std::string>;

// For a value of the wrong JSON type: the string "3" given for start reads: invalid type: string
// "3", expected f64.
std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

// For a value of the right type that does not fit: -1 given for fps reads: invalid value: integer
// `-1`, expected u32.
std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}

Decoded<std::string> decode_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Decoded<bool> decode_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// Integers are accepted as well, so 3 decodes to 3.0.
Decoded<double> decode_f64(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

// Only JSON integers qualify: 15.0 is a float and is refused like 15.5.
template <typename Int>
Decoded<Int> decode_integer(const Json& value, std::string_view expected) {
  // Unsigned numbers must be tested first: is_number_integer is also true for them, and reading
  // one above the int64 range as signed would change its value. std::in_range compares without
  // sign conversion, so 4294967296 is refused for a u32 instead of wrapping to 0.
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

Decoded<std::uint32_t> decode_u32(const Json& value) {
  return decode_integer<std::uint32_t>(value, "u32");
}

Decoded<std::int32_t> decode_i32(const Json& value) {
  return decode_integer<std::int32_t>(value, "i32");
}

// The match is exact and case-sensitive: "GIF" is refused as an unknown variant.
Decoded<OutputFormat> decode_format(const Json& value) {
  constexpr std::string_view expected = "`gif` or `apng`";
  if (!value.is_string()) return std::unexpected(invalid_type(value, expected));
  const auto& text = value.get_ref<const std::string&>();
  if (text == "gif") return OutputFormat::gif;
  if (text == "apng") return OutputFormat::apng;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

// Reads the keys in declared order. The first type or value error wins; a missing required
// key is only reported when every present key decoded.
class FieldReader {
 public:
  // Keeps a reference to the JSON object, which must therefore outlive the reader.
  explicit FieldReader(const Json& object) : object_(object) {}

  template <typename T, typename Decode>
  void required(const char* key, T& target, Decode decode) {
    // Only the first absent key is kept, so the message depends on the order of the calls.
    if (!read(key, target, decode) && first_missing_ == nullptr) first_missing_ = key;
  }

  // A left-out key keeps the target's default; null is a type error, not an absence.
  template <typename T, typename Decode>
  void optional(const char* key, T& target, Decode decode) {
    read(key, target, decode);
  }

  // Callable only on an rvalue because it moves the stored error out: the reader is spent
  // afterwards. With input absent and format set to 1, the type error on format is returned, not
  // the missing input.
  Decoded<ExportOptions> finish(ExportOptions options) && {
    if (error_) return std::unexpected(std::move(*error_));
    if (first_missing_ != nullptr)
      return std::unexpected(fmt::format("missing field `{}`", first_missing_));
    return options;
  }

 private:
  // True when the key is present (whether or not it decoded).
  template <typename T, typename Decode>
  bool read(const char* key, T& target, Decode decode) {
    const auto found = object_.find(key);
    if (found == object_.end()) return false;
    // After a first error nothing more is decoded, but the key still counts as present, so
    // required does not record it as missing.
    if (error_) return true;
    auto decoded = decode(*found);
    if (decoded) {
      // The target is assigned only on success; a failed decode leaves its earlier value.
      target = std::move(*decoded);
    } else {
      error_ = std::move(decoded.error());
    }
    return true;
  }

  const Json& object_;
  std::optional<std::string> error_;
  const char* first_missing_ = nullptr;
};

// Shortest round-trip digits, with ".0" kept on integral values so a float never reads
// as an integer in a message.
std::string describe_float(double value) {
  auto text = fmt::format("{}", value);
  // 15 prints as "15" and becomes "15.0". A text with a point or an exponent is left alone, and
  // the "n" keeps "nan" and "inf" from gaining a suffix.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string_view extension_for(OutputFormat format) {
  switch (format) {
    case OutputFormat::gif:
      return "gif";
    case OutputFormat::apng:
      return "png";
  }
  // Reached only by a value outside the enumerators, which then falls back to the GIF extension.
  return "gif";
}

std::string describe_json_value(const nlohmann::json& value) {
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
      // dump adds the quotes and escapes. The replace handler substitutes invalid UTF-8, where the
      // default handler would throw while an error message is being built.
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

// Keys not listed here are ignored. Only types and integer ranges are checked: an end before start
// decodes normally, and selection_duration deals with it later.
std::expected<ExportOptions, std::string> decode_export_options(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ExportOptions"));

  ExportOptions options;
  FieldReader reader(value);
  reader.required("input", options.input, decode_string);
  reader.optional("output", options.output, decode_string);
  reader.required("format", options.format, decode_format);
  reader.required("start", options.start, decode_f64);
  reader.required("end", options.end, decode_f64);
  reader.required("fps", options.fps, decode_u32);
  reader.required("width", options.width, decode_u32);
  reader.required("loopCount", options.loop_count, decode_i32);
  reader.required("colors", options.colors, decode_u32);
  reader.required("dither", options.dither, decode_string);
  reader.optional("keepAlpha", options.keep_alpha, decode_bool);
  reader.optional("apngPalette", options.apng_palette, decode_bool);
  reader.optional("apngMaxCompression", options.apng_max_compression, decode_bool);
  // The options are moved only now, after the reads have filled them through references.
  return std::move(reader).finish(std::move(options));
}

// The ordered JSON type keeps the keys in the order written here, where the plain one would sort
// them.
nlohmann::ordered_json to_json(const ExportOptions& options) {
  return {{"input", options.input},
          {"output", options.output},
          {"format", options.format == OutputFormat::apng ? "apng" : "gif"},
          {"start", options.start},
          {"end", options.end},
          {"fps", options.fps},
          {"width", options.width},
          {"loopCount", options.loop_count},
          {"colors", options.colors},
          {"dither", options.dither},
          {"keepAlpha", options.keep_alpha},
          {"apngPalette", options.apng_palette},
          {"apngMaxCompression", options.apng_max_compression}};
}

}  // namespace zelvo::core

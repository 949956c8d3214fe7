/*
 * Turns the JSON of a render request into ExportOptions and back. decode_export_options hands each
 * key to a FieldReader with its target and a decoder; the reader remembers the first error and the
 * first missing key, and finish answers with one of those or the options. The fields source and
 * video_decoder are not read from the JSON, and a key that the decoder does not name is passed
 * over. to_json writes the same set of keys.
 */
#include "core/options/export_options.hpp"

#include "core/process/source_file.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "wire/json_decode.hpp"

namespace zelvo::core {
namespace {

using wire::decode_bool;
using wire::decode_f64;
using wire::decode_i32;
using wire::decode_string;
using wire::decode_u32;
using wire::Decoded;
using wire::invalid_type;

// One of a few names, each standing for a value of an enumeration.
template <class T>
Decoded<T> decode_variant(const Json& value, std::string_view expected,
                          std::initializer_list<std::pair<std::string_view, T>> names) {
  // A value that is no string is a type error, a string outside the names an unknown variant. The
  // match is exact, so `GIF` is refused where `gif` is accepted.
  if (!value.is_string()) return std::unexpected(invalid_type(value, expected));
  const auto& text = value.get_ref<const std::string&>();
  for (const auto& [name, variant] : names)
    if (text == name) return variant;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

Decoded<OutputFormat> decode_format(const Json& value) {
  return decode_variant<OutputFormat>(value, "`gif` or `apng`",
                                      {{"gif", OutputFormat::gif}, {"apng", OutputFormat::apng}});
}

Decoded<GifEngine> decode_gif_engine(const Json& value) {
  return decode_variant<GifEngine>(
      value, "`palettegen` or `imagequant`",
      {{"palettegen", GifEngine::palettegen}, {"imagequant", GifEngine::imagequant}});
}

// Reads the keys in declared order. The first type or value error wins; a missing required
// key is only reported when every present key decoded.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  template <typename T, typename Decode>
  void required(const char* key, T& target, Decode decode) {
    // read answers whether the key is there, not whether it decoded, so a key with a bad value is
    // not counted as missing too. Later missing keys do not replace the first.
    if (!read(key, target, decode) && first_missing_ == nullptr) first_missing_ = key;
  }

  // A left-out key keeps the target's default; null is a type error, not an absence.
  template <typename T, typename Decode>
  void optional(const char* key, T& target, Decode decode) {
    read(key, target, decode);
  }

  // Called on an rvalue because it moves the error out: it must be the last call on the reader.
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
    // The key is looked up before this test, so the answer about its presence stays right after an
    // error; its value is then left undecoded and the first message stands.
    if (error_) return true;
    auto decoded = decode(*found);
    if (decoded) {
      // The target changes only on success, so a failed decode leaves its default in place.
      target = std::move(*decoded);
    } else {
      error_ = std::move(decoded.error());
    }
    return true;
  }

  // Held by reference: the JSON value must outlive the reader.
  const Json& object_;
  std::optional<std::string> error_;
  const char* first_missing_ = nullptr;
};

}  // namespace

std::string_view extension_for(OutputFormat format) {
  switch (format) {
    case OutputFormat::gif:
      return "gif";
    case OutputFormat::apng:
      return "png";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "gif";
}

std::string file_suffix_for(OutputFormat format) {
  return fmt::format(".{}", extension_for(format));
}

std::expected<ExportOptions, std::string> decode_export_options(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ExportOptions"));

  ExportOptions options;
  FieldReader reader(value);
  // The order of these calls decides which error is reported: with input 5 and format `webp` the
  // message is about input, and a missing start goes unmentioned.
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
  reader.optional("gifEngine", options.gif_engine, decode_gif_engine);
  reader.optional("gifQuality", options.gif_quality, decode_u32);
  return std::move(reader).finish(std::move(options));
}

void to_json(Json& json, const ExportOptions& options) {
  // Once a source is set, input no longer holds the user's path, so the path is taken from the
  // source.
  json = {{"input", options.source ? options.source->path() : options.input},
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
          {"apngMaxCompression", options.apng_max_compression},
          {"gifEngine", options.gif_engine == GifEngine::imagequant ? "imagequant" : "palettegen"},
          {"gifQuality", options.gif_quality}};
}

}  // namespace zelvo::core

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zelvo::core {

class SourceFile;

enum class OutputFormat { gif, apng };

// Who makes a GIF: ffmpeg's palettegen and paletteuse, or our own engine over ffmpeg's frames.
enum class GifEngine { palettegen, imagequant };

// The settings every render request carries under "options". Decoded as sent: values are
// clamped where they are used, never here.
struct ExportOptions {
  std::string input;
  std::string output;
  OutputFormat format = OutputFormat::gif;
  double start = 0.0;
  double end = 0.0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::int32_t loop_count = 0;
  std::uint32_t colors = 0;
  std::string dither;
  bool keep_alpha = false;
  bool apng_palette = false;
  bool apng_max_compression = false;
  GifEngine gif_engine = GifEngine::palettegen;
  // The engine's trade of size against look, 1 to 100; only our own engine reads it.
  std::uint32_t gif_quality = 90;
  // Not sent: set by the command that opened the source. `input` is then the name by which
  // ffmpeg reads this file, and the user's path is the file's own.
  std::shared_ptr<const SourceFile> source;
  // Not sent: set from the source's description by the command that renders it. The decoder
  // that every render reading the source names (its VideoDescription::alpha_decoder); empty
  // for ffmpeg's own choice.
  std::string video_decoder;
};

// "gif" or "png": the file extension of a format, without the dot.
std::string_view extension_for(OutputFormat format);

// ".gif" or ".png": how the name of a file in that format ends.
std::string file_suffix_for(OutputFormat format);

// Strict decoding of the "options" value. On failure, the reader's message alone, e.g.
// "missing field `format`"; the caller adds the command's prefix.
std::expected<ExportOptions, std::string> decode_export_options(const Json& value);

// The options as the page sends them, every key present (found by `Json(options)`).
void to_json(Json& json, const ExportOptions& options);

}  // namespace zelvo::core

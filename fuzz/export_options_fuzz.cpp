// Any JSON the page (or anything posing as it) sends under "options": decoding yields options
// or one of the four worded errors, and decoded options survive a round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/options/export_options.hpp"

using namespace zelvo::core;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

Json encode(const ExportOptions& o) {
  return {{"input", o.input},
          {"output", o.output},
          {"format", o.format == OutputFormat::gif ? "gif" : "apng"},
          {"start", o.start},
          {"end", o.end},
          {"fps", o.fps},
          {"width", o.width},
          {"loopCount", o.loop_count},
          {"colors", o.colors},
          {"dither", o.dither},
          {"keepAlpha", o.keep_alpha},
          {"apngPalette", o.apng_palette},
          {"apngMaxCompression", o.apng_max_compression}};
}

bool same(const ExportOptions& a, const ExportOptions& b) {
  return a.input == b.input && a.output == b.output && a.format == b.format && a.start == b.start &&
         a.end == b.end && a.fps == b.fps && a.width == b.width && a.loop_count == b.loop_count &&
         a.colors == b.colors && a.dither == b.dither && a.keep_alpha == b.keep_alpha &&
         a.apng_palette == b.apng_palette && a.apng_max_compression == b.apng_max_compression;
}

bool starts_with_one_of(std::string_view text) {
  for (std::string_view prefix :
       {"invalid type: ", "invalid value: ", "unknown variant `", "missing field `"})
    if (text.starts_with(prefix)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json value = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  const auto decoded = decode_export_options(value);
  if (!decoded) {
    check(starts_with_one_of(decoded.error()));
    return 0;
  }
  check(value.is_object());
  // What was present decoded to exactly its value; numbers may only widen to double.
  if (value.contains("input")) check(value["input"] == decoded->input);
  if (value.contains("dither")) check(value["dither"] == decoded->dither);
  check(value["fps"] == decoded->fps && value["width"] == decoded->width);
  check(value["loopCount"] == decoded->loop_count && value["colors"] == decoded->colors);

  // Through text and back, as the bridge carries it.
  const auto text = encode(*decoded).dump();
  const auto again = decode_export_options(Json::parse(text, nullptr, false));
  check(again && same(*decoded, *again));
  return 0;
}

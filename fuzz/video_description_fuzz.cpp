// ffmpeg's description of an input is outside text: any bytes must parse to a value or to the
// one unrecognised-video error, never crash, hang or give an impossible size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/probe/video_probe.hpp"
#include "core/utf8.hpp"

using namespace zelvo::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = decode_utf8_lossy({reinterpret_cast<const char*>(data), size});
  // The decoder's output is valid UTF-8, so decoding it again changes nothing.
  if (decode_utf8_lossy(text) != text) std::abort();

  const auto description = parse_video_description(text);
  if (!description) {
    if (description.error() != kUnrecognisedVideo) std::abort();
    return 0;
  }
  const VideoDescription& d = *description;
  // Sizes come from two to five digits, whichever way rotation turned them.
  if (d.width > 99999 || d.height > 99999) std::abort();
  // Digit runs too long for a double count as 0 (duration) or leave the default (rate).
  if (!std::isfinite(d.duration) || d.duration < 0) std::abort();
  if (!std::isfinite(d.fps) || d.fps < 0) std::abort();
  if (d.alpha_pixel_format && d.declared_alpha) std::abort();
  return 0;
}

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::test {

// What a GIF or PNG/APNG file says about itself, read from its blocks and chunks. Byte-level,
// so the loop setting and the colour type are seen exactly as a viewer would see them.
struct AnimationFile {
  enum class Kind { gif, png };
  Kind kind = Kind::gif;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames = 0;
  // GIF: the NETSCAPE2.0 repeat count, absent when the extension is missing (play once).
  std::optional<std::uint16_t> gif_loop;
  // PNG: the acTL chunk's num_plays, absent for a still PNG.
  std::optional<std::uint32_t> apng_plays;
  int png_colour_type = -1;
  bool png_has_trns = false;

  // True when the image carries transparency: RGBA, or a palette with a tRNS chunk.
  bool has_alpha() const {
    return kind == Kind::png &&
           (png_colour_type == 6 || png_colour_type == 4 || (png_colour_type == 3 && png_has_trns));
  }
};

// Parses a whole GIF or PNG file; nullopt when it is neither or is cut short.
std::optional<AnimationFile> parse_animation(std::string_view bytes);

}  // namespace zelvo::test

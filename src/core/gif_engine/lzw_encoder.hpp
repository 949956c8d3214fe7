#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zelvo::core::gif {

using Rgb = std::array<std::uint8_t, 3>;

// A squared colour distance, weighted as the eye weighs the channels (green most, blue least).
// Inline: it runs for every pixel of every step of the mapping and the compression.
inline int colour_error(const Rgb& a, const Rgb& b) {
  const int r = a[0] - b[0], g = a[1] - b[1], bl = a[2] - b[2];
  return 2 * r * r + 4 * g * g + bl * bl;
}

// What a lossy encoder may draw in place of the wanted pixels: any palette colour within
// `max_error` of the colour the pixel should show. A pixel left transparent shows what the frame
// before left there (`under`), so transparency is as good as that colour.
struct LossyTarget {
  std::span<const Rgb> wanted;  // per pixel: the colour it should show
  std::span<const Rgb> under;   // per pixel: what transparency shows; empty when nothing does
  std::span<const Rgb> palette;
  int transparent = -1;  // the transparent index, or -1
  int max_error = 0;
};

// The GIF LZW stream of `indices` (every one below 1 << min_code_size), without the sub-block
// framing: a clear code first, the end code last, codes packed from the low bit up.
//
// With `lossy`, a string in the dictionary may run on over a pixel whose index differs from the
// wanted one as long as the colour it draws stays within the error bound, which lets long
// strings form over grain; `drawn`, when given, receives the indices a decoder will read back.
std::vector<std::uint8_t> encode_lzw(std::span<const std::uint8_t> indices, int min_code_size,
                                     const LossyTarget* lossy = nullptr,
                                     std::vector<std::uint8_t>* drawn = nullptr);

}  // namespace zelvo::core::gif

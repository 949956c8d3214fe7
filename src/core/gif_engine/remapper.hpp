#pragma once

#include <cstdint>
#include <vector>

#include "core/gif_engine/lzw_encoder.hpp"

namespace zelvo::core::gif {

// Maps colours onto a fixed palette of opaque colours, with error diffusion. One object serves
// one thread: it keeps a cache of look-ups that grows as it goes.
class Remapper {
 public:
  explicit Remapper(const std::vector<Rgb>& palette);

  // The palette entry nearest to the colour.
  std::uint8_t nearest(int r, int g, int b);

  // Rows [first_row, end_row) of an RGBA frame `width` pixels wide into palette indices, the
  // error of each pixel spread onto its neighbours (Floyd–Steinberg, row by row in alternate
  // directions) times `dither`, from 0 (none) to 1 (all). A pixel less than half opaque gets
  // `transparent` and spreads nothing. A pixel of a flat area (the same colour as two of its
  // neighbours) within a shade or two of an entry is drawn with it and spreads nothing either:
  // dithering would only speckle a drawn picture's flat areas, and film grain is never flat.
  void remap(const std::uint8_t* rgba, int width, int first_row, int end_row, float dither,
             std::uint8_t transparent, std::uint8_t* out);

 private:
  // The entries that can be the nearest to some colour of a cell of the colour cube.
  struct Cell {
    bool filled = false;
    std::vector<std::uint8_t> candidates;
  };
  const Cell& cell(int r, int g, int b);

  std::vector<Rgb> palette_;
  std::vector<Cell> cells_;
  std::vector<float> errors_;
};

}  // namespace zelvo::core::gif

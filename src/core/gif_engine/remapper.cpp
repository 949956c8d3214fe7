/*
 * Turns RGBA pixels into palette indices, searching the whole palette once per cell of the colour
 * cube rather than once per pixel. remap walks the rows, adds the error carried to a pixel and
 * asks nearest for an entry; nearest compares only the candidates that cell lists for that region,
 * worked out at the first look-up there. The palette does not change after construction, so a list
 * once made stays right. remap clears the carried error at its start, so bands of one frame can be
 * done in any order.
 */
#include "core/gif_engine/remapper.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zelvo::core::gif {
namespace {

// Cells are 32 to a side and 8 shades wide: red 200 falls in cell 25, which covers 200 to 207.
constexpr int kCellBits = 5;
constexpr int kCellShift = 8 - kCellBits;
constexpr int kCellSide = 1 << kCellBits;

// A colour error of about two shades.
constexpr int kPlainError = 28;

// The pixel has the colour of at least two of its four neighbours.
bool flat(const std::uint8_t* rgba, int width, int height, int x, int y) {
  const auto* p = rgba + 4 * (static_cast<std::size_t>(y) * width + x);
  auto same = [p](const std::uint8_t* q) { return std::memcmp(p, q, 3) == 0; };
  const std::size_t row = 4 * static_cast<std::size_t>(width);
  // Each bound is tested before its neighbour is read, so a pixel at the edge never looks outside
  // the picture.
  const int alike = (x > 0 && same(p - 4)) + (x + 1 < width && same(p + 4)) +
                    (y > 0 && same(p - row)) + (y + 1 < height && same(p + row));
  return alike >= 2;
}

std::uint8_t clamp_channel(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0l, 255l));
}

}  // namespace

Remapper::Remapper(const std::vector<Rgb>& palette)
    : palette_(palette), cells_(std::size_t{1} << (3 * kCellBits)) {}

// Exact: an entry is a candidate unless every colour of the cell lies nearer to some other
// entry than the entry can come to the cell, which leaves a handful where the palette is dense.
const Remapper::Cell& Remapper::cell(int r, int g, int b) {
  const int cr = r >> kCellShift, cg = g >> kCellShift, cb = b >> kCellShift;
  Cell& c = cells_[(static_cast<std::size_t>(cr) * kCellSide + cg) * kCellSide + cb];
  if (c.filled) return c;
  const int low[3] = {cr << kCellShift, cg << kCellShift, cb << kCellShift};
  const int high[3] = {low[0] + (1 << kCellShift) - 1, low[1] + (1 << kCellShift) - 1,
                       low[2] + (1 << kCellShift) - 1};
  constexpr int kWeight[3] = {2, 4, 1};  // as colour_error weighs the channels
  std::vector<int> nearest_distance(palette_.size());
  int bound = -1;
  for (std::size_t i = 0; i < palette_.size(); ++i) {
    // near is the least error the entry can have to a colour of the cell, far the greatest. For
    // the cell of 0 to 7 in every channel, black has far 7 × 49 = 343; (20, 20, 20) has near 7 ×
    // 169 = 1183 and drops out, while (10, 10, 10) with 63 stays.
    int near = 0, far = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const int v = palette_[i][ch];
      const int below = v < low[ch] ? low[ch] - v : v > high[ch] ? v - high[ch] : 0;
      const int across = std::max(std::abs(v - low[ch]), std::abs(v - high[ch]));
      near += kWeight[ch] * below * below;
      far += kWeight[ch] * across * across;
    }
    nearest_distance[i] = near;
    if (bound < 0 || far < bound) bound = far;
  }
  // The entry that set the bound has near no greater than far, so a palette with an entry never
  // gives an empty list; nearest relies on that when it reads candidates[0].
  for (std::size_t i = 0; i < palette_.size(); ++i)
    if (nearest_distance[i] <= bound) c.candidates.push_back(static_cast<std::uint8_t>(i));
  c.filled = true;
  return c;
}

std::uint8_t Remapper::nearest(int r, int g, int b) {
  const Cell& c = cell(r, g, b);
  const Rgb colour{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                   static_cast<std::uint8_t>(b)};
  std::uint8_t found = c.candidates[0];
  int found_error = colour_error(palette_[found], colour);
  // Only a smaller error replaces the one found, so a tie goes to the lower index; an exact match
  // ends the search.
  for (std::size_t i = 1; i < c.candidates.size() && found_error > 0; ++i) {
    const int error = colour_error(palette_[c.candidates[i]], colour);
    if (error < found_error) {
      found = c.candidates[i];
      found_error = error;
    }
  }
  return found;
}

void Remapper::remap(const std::uint8_t* rgba, int width, int first_row, int end_row, float dither,
                     std::uint8_t transparent, std::uint8_t* out) {
  // Two rows of carried error, three channels, with a pixel of margin on each side.
  const std::size_t stride = 3 * (static_cast<std::size_t>(width) + 2);
  errors_.assign(2 * stride, 0.0f);
  float* here = errors_.data();
  float* below = errors_.data() + stride;
  // Error is bounded so that a run of out-of-gamut pixels cannot smear across the picture.
  constexpr float kLimit = 48.0f;
  for (int y = first_row; y < end_row; ++y) {
    const bool forward = (y - first_row) % 2 == 0;
    std::fill(below, below + stride, 0.0f);
    for (int step = 0; step < width; ++step) {
      const int x = forward ? step : width - 1 - step;
      const std::size_t at = static_cast<std::size_t>(y) * width + x;
      const std::uint8_t* pixel = rgba + 4 * at;
      if (pixel[3] < 128) {
        out[at] = transparent;
        continue;
      }
      // The margin lets the first and last pixels of a row spread error to both sides without a
      // bounds test.
      float* e = here + 3 * (x + 1);
      if (dither > 0.0f && flat(rgba, width, end_row, x, y)) {
        const std::uint8_t plain = nearest(pixel[0], pixel[1], pixel[2]);
        // The limit of 28 is two shades in each channel: 2 × 4 + 4 × 4 + 1 × 4. Error carried to a
        // pixel drawn here is dropped.
        if (colour_error(palette_[plain], Rgb{pixel[0], pixel[1], pixel[2]}) <= kPlainError) {
          out[at] = plain;
          continue;
        }
      }
      const float want[3] = {pixel[0] + std::clamp(e[0], -kLimit, kLimit),
                             pixel[1] + std::clamp(e[1], -kLimit, kLimit),
                             pixel[2] + std::clamp(e[2], -kLimit, kLimit)};
      const std::uint8_t index =
          nearest(clamp_channel(want[0]), clamp_channel(want[1]), clamp_channel(want[2]));
      out[at] = index;
      if (dither <= 0.0f) continue;
      // The sign mirrors the weights on rows walked backwards. With want 110, entry 94 and dither
      // 1, the error 16 gives 7 to the next pixel and 3, 5 and 1 to the row below, from behind to
      // ahead.
      const int ahead = forward ? 3 : -3;
      for (int ch = 0; ch < 3; ++ch) {
        const float error = (want[ch] - palette_[index][ch]) * dither;
        e[ahead + ch] += error * (7.0f / 16);
        float* b = below + 3 * (x + 1) + ch;
        b[-ahead] += error * (3.0f / 16);
        b[0] += error * (5.0f / 16);
        b[ahead] += error * (1.0f / 16);
      }
    }
    std::swap(here, below);
  }
}

}  // namespace zelvo::core::gif

#include "core/gif_engine/remapper.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace zelvo::core::gif {
namespace {

constexpr int kCellBits = 5;
constexpr int kCellShift = 8 - kCellBits;
constexpr int kCellSide = 1 << kCellBits;

std::uint8_t clamp_channel(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0l, 255l));
}

}  // namespace

Remapper::Remapper(const std::vector<Rgb>& palette)
    : palette_(palette), cells_(std::size_t{1} << (3 * kCellBits)) {}

// The entries nearest to a cell's centre; the exact nearest of a colour in the cell is one of
// them unless the palette is dense there, where the error is a shade or two.
const Remapper::Cell& Remapper::cell(int r, int g, int b) {
  const int cr = r >> kCellShift, cg = g >> kCellShift, cb = b >> kCellShift;
  Cell& c = cells_[(static_cast<std::size_t>(cr) * kCellSide + cg) * kCellSide + cb];
  if (c.filled) return c;
  const int half = 1 << (kCellShift - 1);
  const Rgb centre{static_cast<std::uint8_t>((cr << kCellShift) + half),
                   static_cast<std::uint8_t>((cg << kCellShift) + half),
                   static_cast<std::uint8_t>((cb << kCellShift) + half)};
  std::array<std::pair<int, std::uint8_t>, kCandidates> best;
  int count = 0;
  for (std::size_t i = 0; i < palette_.size(); ++i) {
    const int error = colour_error(palette_[i], centre);
    const auto entry = std::pair<int, std::uint8_t>(error, static_cast<std::uint8_t>(i));
    if (count < kCandidates) {
      best[count++] = entry;
      std::push_heap(best.begin(), best.begin() + count);
    } else if (entry < best.front()) {
      std::pop_heap(best.begin(), best.begin() + count);
      best[count - 1] = entry;
      std::push_heap(best.begin(), best.begin() + count);
    }
  }
  c.count = static_cast<std::uint8_t>(count);
  for (int i = 0; i < count; ++i) c.candidates[i] = best[i].second;
  c.filled = true;
  return c;
}

std::uint8_t Remapper::nearest(int r, int g, int b) {
  const Cell& c = cell(r, g, b);
  const Rgb colour{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                   static_cast<std::uint8_t>(b)};
  std::uint8_t found = c.candidates[0];
  int found_error = colour_error(palette_[found], colour);
  for (int i = 1; i < c.count; ++i) {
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
      float* e = here + 3 * (x + 1);
      const float want[3] = {pixel[0] + std::clamp(e[0], -kLimit, kLimit),
                             pixel[1] + std::clamp(e[1], -kLimit, kLimit),
                             pixel[2] + std::clamp(e[2], -kLimit, kLimit)};
      const std::uint8_t index =
          nearest(clamp_channel(want[0]), clamp_channel(want[1]), clamp_channel(want[2]));
      out[at] = index;
      if (dither <= 0.0f) continue;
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

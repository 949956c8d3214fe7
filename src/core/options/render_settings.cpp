/*
 * Brings settings into the range that renders use, through functions that keep no state and leave
 * a value already in range as it is.
 */
#include "core/options/render_settings.hpp"

#include <algorithm>
#include <cmath>

namespace zelvo::core {

std::uint32_t render_fps(std::uint32_t fps) {
  return std::clamp<std::uint32_t>(fps, 1, 50);
}

std::uint32_t render_width(std::uint32_t width) {
  return std::clamp<std::uint32_t>(width, 16, 3840);
}

std::uint32_t render_colors(std::uint32_t colors) {
  return std::clamp<std::uint32_t>(colors, 4, 256);
}

std::uint32_t render_gif_quality(std::uint32_t quality) {
  return std::clamp<std::uint32_t>(quality, 1, 100);
}

std::int32_t render_gif_loop(std::int32_t loop_count) {
  return std::clamp<std::int32_t>(loop_count, -1, 65535);
}

double render_time(double seconds) {
  // Written so that -0.0 and NaN are 0.
  return seconds > 0.0 ? std::min(seconds, kMaxRenderTime) : 0.0;
}

double selection_duration(const ExportOptions& options) {
  const double d = options.end - options.start;
  // An end before the start gives 0.1 too: start 5 and end 3 make −2. NaN needs its own test,
  // since it fails d < 0.1 and std::min would return it.
  return (std::isnan(d) || d < 0.1) ? 0.1 : std::min(d, kMaxRenderTime);
}

}  // namespace zelvo::core

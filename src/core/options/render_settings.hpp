#pragma once

#include <cstdint>

#include "core/options/export_options.hpp"

namespace zelvo::core {

// The settings as every render uses them. The page may send any value; one out of range is
// brought into range here, never refused, so that no setting can fail a render.
std::uint32_t render_fps(std::uint32_t fps);            // 1 to 50
std::uint32_t render_width(std::uint32_t width);        // 16 to 3840
std::uint32_t render_colors(std::uint32_t colors);      // 4 to 256: palettegen refuses fewer
std::int32_t render_gif_loop(std::int32_t loop_count);  // -1 (play once) to 65535, as the muxer
std::uint32_t render_gif_quality(std::uint32_t quality);  // 1 to 100

// A time or a length in seconds as renders write it: 0 to kMaxRenderTime (NaN is 0), so that
// in milliseconds it stays a small integer.
inline constexpr double kMaxRenderTime = 1e9;
double render_time(double seconds);

// The length of the selection in seconds: end − start, 0.1 to kMaxRenderTime (0.1 for NaN).
double selection_duration(const ExportOptions& options);

}  // namespace zelvo::core

#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/options/export_options.hpp"

namespace zelvo::core {

class AppContext;

// Selections up to this long are rendered whole; longer ones are sampled.
inline constexpr double kShortSelection = 3.0;

// Each of the three clip samples costs at most about what one second of a 480-pixel GIF at
// 15 fps costs (in one core's seconds, see kFrameWorkAt480): wide frames and high frame rates
// get shorter samples, down to half a second, so that the estimate stays quick.
inline constexpr double kSampleWork = 15 * 0.075;
inline constexpr double kMinSampleSeconds = 0.5;
inline constexpr double kMaxSampleSeconds = 1.0;

// How long each of the three clip samples of `options` is.
double sample_seconds(const ExportOptions& options);

// True when the estimate renders the whole selection as the export does (split over the
// cores, into a private file): a short selection, or one whose samples would render about as
// many frames as the export itself.
bool renders_whole(const ExportOptions& options);

std::array<double, 3> sample_starts(const ExportOptions& options);

// Extrapolates from three clips of `sample_length` seconds (L bytes in all) and three single
// frames (M bytes).
std::uint64_t extrapolate_size(std::uint64_t clip_bytes, std::uint64_t frame_bytes,
                               std::uint32_t frame_rate, double duration,
                               double sample_length = 1.0);

// Once `stop` is stopped (a newer estimate came), the renders not yet done are given up or
// killed and the estimate answers kSuperseded.
asio::awaitable<std::expected<std::uint64_t, std::string>> estimate_output_size(
    const AppContext& app, ExportOptions options, std::stop_token stop = {});

}  // namespace zelvo::core

#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>

#include <asio/awaitable.hpp>

#include "core/options/export_options.hpp"

namespace zelvo::core {

class AppContext;

// Selections up to this long are rendered whole; longer ones are sampled.
inline constexpr double kShortSelection = 3.0;

// How long each of the three clip samples is.
inline constexpr double kSampleSeconds = 1.0;

// True when the estimate renders the whole selection as the export does (split over the
// cores, into a private file): a short selection, or one whose samples would render about as
// many frames as the export itself.
bool renders_whole(const ExportOptions& options);

std::array<double, 3> sample_starts(const ExportOptions& options);

// Extrapolates from three one-second clips (L bytes in all) and three single frames (M bytes).
std::uint64_t extrapolate_size(std::uint64_t clip_bytes, std::uint64_t frame_bytes,
                               std::uint32_t frame_rate, double duration);

// Once `stop` is stopped (a newer estimate came), the renders not yet done are given up or
// killed and the estimate answers kSuperseded.
asio::awaitable<std::expected<std::uint64_t, std::string>> estimate_output_size(
    const AppContext& app, ExportOptions options, std::stop_token stop = {});

}  // namespace zelvo::core

#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <asio/awaitable.hpp>

#include "core/conversion_state.hpp"
#include "core/export_options.hpp"
#include "core/export_runs.hpp"

namespace zelvo::core {

class AppContext;

// Renders the export's selection into `destination` with progress events: one ffmpeg run,
// or two (palette, then frames) when one would hold too much in memory. The animation
// begins with the frame a player shows at the selection's start, also at the end of the
// video and in sparse ones, and a render whose seek landed where decoding cannot start is
// redone from an earlier point. Progress events carry `progress_from` + ratio × `progress_span`;
// `running` is the export's registration with `state` (see ExportRuns).
asio::awaitable<std::expected<RunOutcome, std::string>> render_selection(
    const AppContext& app, ConversionState& state, std::optional<ConversionState::Export>& running,
    const ExportOptions& options, const std::filesystem::path& destination, double duration,
    double progress_from, double progress_span, std::stop_token stop);

}  // namespace zelvo::core

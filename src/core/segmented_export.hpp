#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/conversion_args.hpp"
#include "core/export_child.hpp"
#include "core/export_options.hpp"

namespace zelvo::core {

class AppContext;

// Renders the selection as `parts` (from plan_segments) at once and joins them into `output`,
// with the progress over all of it going to `report`.
// With a palette, one pass first computes it over the whole selection, so every part maps its
// frames onto the same colours. The parts' files and the palette live in the private temporary
// directory and are removed whatever happens; a failing part stops the others. Success gives
// what ffmpeg logged last, of which nothing concerns `output`: the join wrote it.
asio::awaitable<std::expected<std::string, ExportFailure>> render_in_segments(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    double duration, std::vector<RenderPart> parts, const std::filesystem::path& output,
    std::function<void(double)> report, std::stop_token stop);

}  // namespace zelvo::core

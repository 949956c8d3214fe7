#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/conversion_args.hpp"
#include "core/export_child.hpp"
#include "core/export_options.hpp"

namespace zelvo::core {

class AppContext;
class ExportRun;

// Renders the selection as `parts` (from plan_segments) at once and joins them into `output`.
// With a palette, one pass first computes it over the whole selection, so every part maps its
// frames onto the same colours. The parts' files and the palette live in the private temporary
// directory and are removed whatever happens; a failing part stops the others.
asio::awaitable<std::expected<void, ExportFailure>> render_in_segments(
    const AppContext& app, std::shared_ptr<ExportRun> run, const ExportOptions& options,
    double duration, std::vector<RenderPart> parts, const std::filesystem::path& output);

}  // namespace zelvo::core

#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/messages.hpp"
#include "core/options/export_options.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {

class AppContext;

// One render of the export pipeline into a private temporary file, read back and deleted. It
// waits for a slot of the render queue first; once `stop` is stopped it gives up its place or
// its ffmpeg is killed, and it answers kSuperseded. `base`, when given, is the plan it starts
// from (a palette file; with a frame count, frames of the grid of a render from `start`, which
// it then keeps). A pointer, not a defaulted reference: g++ 12 destroys a default argument's
// temporary of a co_await expression twice.
asio::awaitable<std::expected<std::string, std::string>> render_clip(
    const AppContext& app, const ExportOptions& options, double start, double duration,
    bool single_frame, std::stop_token stop = {}, const RenderPart* base = nullptr);

// The frame at `time`, as a data: URL: within the selection, the frame the export shows at
// that time, drawn with the export's palette.
asio::awaitable<std::expected<std::string, std::string>> render_preview_frame(
    const AppContext& app, ExportOptions options, double time, std::stop_token stop = {});

}  // namespace zelvo::core

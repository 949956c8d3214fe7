#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/options/export_options.hpp"
#include "core/process/temp_files.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {

class AppContext;

// The palette our own GIF engine draws an export of [start, start + duration) with, `whole`
// being its plan: the colours of every frame, counted as the export counts them, kept as a file
// of RGB triplets among the previews' palettes. It waits for a render slot first; once `stop` is
// stopped its ffmpeg is killed and it answers kSuperseded.
asio::awaitable<std::expected<std::shared_ptr<const TempFile>, std::string>> gif_engine_palette(
    const AppContext& app, const ExportOptions& options, double start, double duration,
    const RenderPart& whole, std::stop_token stop);

// One frame, a PAM image as ffmpeg writes it, drawn as a GIF by the engine with `palette` (a
// file of gif_engine_palette) as the export draws its first frame.
std::expected<std::string, std::string> draw_gif_engine_frame(const ExportOptions& options,
                                                              const TempFile& palette,
                                                              std::string_view pam);

}  // namespace zelvo::core

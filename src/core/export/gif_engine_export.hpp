#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_child.hpp"
#include "core/gif_engine/gif_encoder.hpp"
#include "core/options/export_options.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {

class AppContext;

// A GIF made by our own engine: ffmpeg decodes, picks and scales the frames of the stretch as
// `part` says and hands them over through a pipe; the engine counts their colours as they
// come, keeps them in the private temporary directory, then maps and compresses them on every
// core into `output`. Cancelled like every export child; `report` hears one ratio over both
// passes, and the encoding uses `threads` threads. Success gives the last lines of ffmpeg's error
// output.
// The engine's settings for an export with `options` on `threads` threads, its frames' size
// still to be set from the first of them.
gif::GifEncoderSettings gif_engine_settings(const ExportOptions& options, unsigned threads);

asio::awaitable<std::expected<std::string, ExportFailure>> render_with_gif_engine(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    const std::filesystem::path& output, double start, double duration, RenderPart part,
    std::function<void(double)> report, std::stop_token stop, unsigned threads);

}  // namespace zelvo::core

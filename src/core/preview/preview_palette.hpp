#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/options/export_options.hpp"
#include "core/process/temp_files.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {

class AppContext;

// What the export's palette depends on: the source, the span of it, the frame rate, the size,
// the colours and how transparency is kept; not the dithering nor the encoder's options.
std::string palette_key(const ExportOptions& options, double start, double duration,
                        const RenderPart& whole);

// The palette an export of [start, start + duration) with `whole` as its plan draws with,
// made by the export's own palette pass the first time and kept for the previews after. It
// waits for a render slot first; once `stop` is stopped its ffmpeg is killed and it answers
// kSuperseded.
asio::awaitable<std::expected<std::shared_ptr<const TempFile>, std::string>> preview_palette(
    const AppContext& app, const ExportOptions& options, double start, double duration,
    const RenderPart& whole, std::stop_token stop);

}  // namespace zelvo::core

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_child.hpp"
#include "core/probe/video_probe.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {

class AppContext;

// The one-run palette graph holds every scaled frame (4 bytes a pixel) until the palette of
// the whole clip is known. Above this much a render that is not split into parts runs in two
// instead, which hold almost nothing: 256 MiB is about 35 s of 480 px at 15 fps, keeps ffmpeg
// well inside the memory of a small laptop next to a browser, and leaves the short clips
// people make most on the one run, which decodes the source once.
inline constexpr std::uint64_t kOneRunFrameBytes = 256ull << 20;

// What the one-run graph would buffer: output width × height × frames × 4. The height follows
// the displayed shape; without a description of the source it is taken as a tall portrait
// picture, so an unknown source errs towards two runs.
std::uint64_t buffered_frame_bytes(const ExportOptions& options, const VideoDescription* source,
                                   double duration);

// True for a palette render above the bound.
bool needs_palette_file(const ExportOptions& options, const VideoDescription* source,
                        double duration);

// Two runs of an export: the palette of [start, start + duration) into a private temporary
// file, then the frames onto it into `output`; `whole` is the plan of the one run it replaces.
// The file is byte for byte what the one run writes. Progress: the palette run the first
// kPaletteFileShare of the bar, the frames the rest.
inline constexpr double kPaletteFileShare = 0.4;
asio::awaitable<std::expected<std::string, ExportFailure>> render_through_palette_file(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options, double start,
    double duration, const RenderPart& whole, const std::filesystem::path& output,
    const std::function<void(double)>& report, std::stop_token stop);

}  // namespace zelvo::core

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/conversion_args.hpp"
#include "core/export_options.hpp"
#include "core/export_runs.hpp"
#include "core/video_probe.hpp"

namespace zelvo::core {

// The one-run palette graph holds every scaled frame (4 bytes a pixel) until the palette of
// the whole clip is known. Above this much it renders in two runs instead, which hold almost
// nothing: 256 MiB is about 35 s of 480 px at 15 fps, keeps ffmpeg well inside the memory of
// a small laptop next to a browser, and leaves the short clips people make most on the one
// run, which decodes the source once and is the faster of the two.
inline constexpr std::uint64_t kOnePassFrameBytes = 256ull << 20;

// Share of the whole time of a two-run render that its palette run takes, measured with
// bench/core/two_pass.py (decoding and scaling dominate both runs; the second also maps
// and encodes); progress moves through the two runs in this proportion.
inline constexpr double kPaletteRunShare = 0.4;

// What the one-run graph would buffer for a selection of `duration` seconds: output width ×
// height × frames × 4. The height follows the displayed shape; without a description of
// the source it is taken as a tall portrait picture, so an unknown source errs towards two
// runs.
std::uint64_t buffered_frame_bytes(const ExportOptions& options, const VideoDescription* source,
                                   double duration);

// True when the render must use the two runs: a palette render above the bound.
bool renders_in_two_runs(const ExportOptions& options, const VideoDescription* source,
                         double duration);

// The first of the two runs: the palette of the selection [start, start + duration), written
// as a PNG to `palette`. The second run is build_conversion_args with
// PalettePass::apply_palette and this file; both must get the same plan otherwise.
asio::awaitable<std::expected<RunOutcome, std::string>> render_palette(
    ExportRuns& runs, const ExportOptions& options, const std::filesystem::path& palette,
    double start, double duration, ConversionPlan plan,
    const std::function<void(double)>& on_ratio);

}  // namespace zelvo::core

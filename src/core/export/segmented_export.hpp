#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <vector>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/export/export_child.hpp"
#include "core/options/export_options.hpp"
#include "core/probe/video_probe.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {

class AppContext;

// Above this much (the scaled frames of the whole selection, 4 bytes a pixel) a split export
// decodes the source in each part rather than keep its frames in files (with a palette, it then
// decodes it twice): 2 GiB is two minutes at 720 px and 15 fps, written and read back at disk
// speed in a few seconds.
inline constexpr std::uint64_t kFrameFilesBytes = 2ull << 30;

// True when a split export of `duration` keeps its decoded frames in files of the private
// temporary directory `temp_dir`, which its parts read instead of seeking and decoding the
// source each: they are small enough and its file system has room for twice them. In a
// directory held in memory the frames are bounded as a single run's buffered frames are
// (kOneRunFrameBytes), since there they cost the same memory.
bool decodes_once(const ExportOptions& options, const VideoDescription* source, double duration,
                  const std::filesystem::path& temp_dir);

// The share of the bar that the pass before the parts takes (the palette, with or without the
// frames decoded once; in full colour, the frames decoded once or nothing), when `parts` parts
// follow it side by side: its part of the time.
double first_pass_share(bool decode_once, std::size_t parts, bool full_colour = false);

// What the parts of a split export of `duration` may take on disk: as much as their frames
// uncompressed, a byte a pixel with a palette and four in full colour.
std::uint64_t parts_bytes(const ExportOptions& options, const VideoDescription* source,
                          double duration);

// Renders the selection as `parts` (from plan_segments) at once and joins them into `output`,
// with the progress over all of it going to `report`.
// With a palette, one pass first computes it over the whole selection, so every part maps its
// frames onto the same colours. With `decode_once`, one run decodes and scales the selection
// into a file per part (and hands the same frames through a pipe to the palette pass as they
// come); the parts then read those files: the source is decoded once, not a second time after
// the palette, nor from a key frame before each part's seek. The frames and the palette live in the private temporary directory, the parts'
// files in `parts_dir` (that directory, or the destination's folder, where they are hidden),
// and all are removed whatever happens; a failing part stops the others. Success gives what ffmpeg
// logged last, of which nothing concerns `output`: the join wrote it.
asio::awaitable<std::expected<std::string, ExportFailure>> render_in_segments(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    double duration, std::vector<RenderPart> parts, bool decode_once,
    const std::filesystem::path& parts_dir, const std::filesystem::path& output,
    std::function<void(double)> report, std::stop_token stop);

}  // namespace zelvo::core

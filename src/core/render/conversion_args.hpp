#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/options/export_options.hpp"

namespace zelvo::core {

// Which share of an export one render makes; the default is the whole animation in one run.
// Frames are placed on the output's frame grid from the selection's start (frame k at
// start + k / fps), as one run places them, and a share is cut on that grid by time, never by
// counting the frames it decodes: where the first source frame lies after the first grid
// points, one run begins a point or more later, and so do the frames of the first share.
struct RenderPart {
  // What the render writes: one of these kinds.
  // The animation, with a palette computed within the run when it takes one.
  struct Animation {};
  // Pass 1: the palette of the whole stretch, written as one image, instead of the animation.
  // Its error output logs each frame (see frame_log_time) for progress.
  struct PaletteImage {};
  // Pass 2: the animation mapped onto that image instead of a palette of its own.
  struct OntoPalette {
    std::string palette;
  };
  // The scaled frames written as they are (uncompressed, in NUT files) instead of the
  // animation, for the passes that follow to read rather than decode the source again: a new
  // file starts at each of `file_starts` (grid points), the destination being a file name
  // pattern ("%d": the file's number from 0, "%%": a percent sign). With a palette they are in
  // the format its filters take, and also go to the standard output as one NUT stream, for the
  // palette pass that reads them as they come; in full colour, they are what its encoder takes.
  struct DecodedFrames {
    std::vector<std::uint32_t> file_starts;
  };
  // The frames written as PAM images (RGBA, each with its size in its header) instead of the
  // animation, to the standard output when the destination is "pipe:1": our own GIF engine
  // makes the file.
  struct PamFrames {};
  std::variant<Animation, PaletteImage, OntoPalette, DecodedFrames, PamFrames> kind;
  template <typename Kind>
  bool is() const {
    return std::holds_alternative<Kind>(kind);
  }

  // Frames decoded once that the render reads instead of the source: files of them (a part's
  // own, or the one before, for its lead, and its own), or the standard input's stream. Their
  // frames keep the timestamps of the grid; scaling was done when they were written, so the
  // source's fields below then play no part.
  std::vector<std::string> frame_files;
  bool frames_from_stdin = false;
  // The first grid point this render keeps. It must lie on the grid of centiseconds (and so of
  // the milliseconds of "-ss"): a multiple of frame_grid_step(fps).
  std::uint32_t first_frame = 0;
  // How far before the first kept point the source is sought, in grid points: a multiple of
  // frame_grid_step(fps), at most first_frame.
  std::uint32_t lead_frames = 0;
  // The last this many grid points before the first kept one are rendered too, for the join to
  // leave out: the first kept frame is then encoded as a change from the frame before it, as in
  // one run, not as a whole new picture (which, on a mostly still video, costs many times a
  // frame's usual size). At most lead_frames, or with frame_files the frames of the file before.
  std::uint32_t kept_lead = 0;
  // Seconds after the start from which source frames are left out, as one run's "-t" leaves
  // them out: its first frame's time after the start plus the duration. For a last share, which
  // decodes from elsewhere and cannot count from that frame; without it, it ends on the grid.
  std::optional<double> source_end;
  // How many grid points are kept; all up to the selection's end when absent.
  std::optional<std::uint32_t> frame_count;
  // GIF: the delay after the last frame in centiseconds, which the muxer would otherwise repeat
  // from the frame before.
  std::optional<std::uint32_t> final_delay;
  // False when the source's pixels are not square: the picture is then scaled to its displayed
  // shape, as a player shows it.
  bool square_pixels = true;
  // The last frame is written even when it lasts less than half an output frame, which the
  // frame-rate filter would otherwise drop: for a render that starts at the last frame's own
  // start, where it is the only frame.
  bool keep_last_frame = false;
  // Seconds decoded before the render's start and dropped, for a source whose sync points do
  // not decode on their own: the input is sought this much earlier and its timestamps are
  // shifted back by as much, so the frames kept are exactly those a seek to the start keeps.
  // Never more than the seek itself; infinity decodes from the start of the file.
  double decode_lead = 0;
  // Threads that decode the source; 0 leaves it to ffmpeg, which takes one per core. Parts run
  // side by side share the cores, and each thread holds frames of its own.
  std::uint32_t decode_threads = 0;
};

// The smallest step in frames between renders' starts: frame k·step starts on a whole
// centisecond, where the GIF muxer's rounded delays and "-ss" both meet it exactly.
std::uint32_t frame_grid_step(std::uint32_t fps);

// The whole ffmpeg argument list of a render: trimming, filter graph, encoder and container
// options, then "-y" and the destination. `start` and `duration` are the caller's choice;
// out-of-range settings are clamped here.
std::vector<std::string> build_conversion_args(const ExportOptions& options,
                                               const std::string& destination, double start,
                                               double duration, const RenderPart& part = {});

// The time in seconds of a frame a palette pass logged, from one line of its error output.
std::optional<double> frame_log_time(std::string_view line);

// Inserts `first` and `second` just before the final "-y" and destination of a built list.
// The list must hold at least two elements.
void insert_before_output(std::vector<std::string>& args, std::string first, std::string second);

}  // namespace zelvo::core

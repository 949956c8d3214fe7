#pragma once

#include <cstdint>
#include <vector>

#include "core/options/export_options.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {

// Below this much one-run work (in seconds of one core) a selection keeps its single run: the
// palette pass and the extra starts of ffmpeg would cost more than they save.
inline constexpr double kMinSegmentWork = 2.0;

// One core's time for one output frame 480 pixels wide, about what a 1080p source costs to
// decode, scale, dither and encode; it grows with the frame's area.
inline constexpr double kFrameWorkAt480 = 0.075;

// How many parts of one export render at once with `cores` usable cores and a render queue of
// `slots`: one per core, at most the parts that fit in all slots but one (left to a preview or
// another export), at least two where there are two cores.
std::uint32_t parts_at_once(std::uint32_t cores, std::size_t slots);

// Frames of the selection on the output grid, the count a single run writes from a source that
// covers the whole selection.
std::uint32_t selection_frames(const ExportOptions& options, double duration);

// Parts that start at the given frames (the first at 0, then rising multiples of
// frame_grid_step); the last one reaches the selection's end. Each later part renders frames of
// its lead too (kept_lead), which repeat the end of the part before and which the join leaves
// out.
std::vector<RenderPart> segment_parts(const ExportOptions& options,
                                      const std::vector<std::uint32_t>& first_frames);

// The parts of an export rendered at once, at most `parallel` of them, each on the frame grid
// and of at least a few grid steps; the last one reaches the selection's end. Empty when the
// selection is too short to gain from it, or when a palette pass that decodes the source a
// second time (not `decode_once`) would cost what two parts save: the export then runs once as
// a whole.
std::vector<RenderPart> plan_segments(const ExportOptions& options, double duration,
                                      std::uint32_t parallel, bool decode_once = false);

}  // namespace zelvo::core

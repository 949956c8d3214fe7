#pragma once

#include <cstdint>

#include "core/render/conversion_args.hpp"

namespace zelvo::core {

// The stretch of the source one render reads, and its plan.
struct RenderSpan {
  double start = 0;
  double duration = 0;
  RenderPart plan;
};

// Moves `span` back to `picture`, the start of the frame on screen at its start (at or before
// it): an input seek drops every frame that starts before the seek point, so a render from
// there gets that frame decoded. The span grows by as much, and keeps its last frame even when
// that lasts less than half an output frame (it may be the only one). With `cut`, the render
// still keeps the frames from the grid point nearest its old start on, at `fps`, as selected.
void start_at_picture(RenderSpan& span, double picture, std::uint32_t fps, bool cut);

}  // namespace zelvo::core

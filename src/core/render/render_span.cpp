/*
 * Widens a render's span backwards only: start and duration change by opposite amounts, so its end
 * stays put.
 */
#include "core/render/render_span.hpp"

#include <cmath>

namespace zelvo::core {

void start_at_picture(RenderSpan& span, double picture, std::uint32_t fps, bool cut) {
  const double selected = span.start;
  span.duration += selected - picture;
  span.start = picture;
  span.plan.keep_last_frame = true;
  // From 5.0 s back to 4.7 s at 10 fps, both counts become 3.
  if (cut)
    span.plan.first_frame = span.plan.lead_frames =
        static_cast<std::uint32_t>(std::lround((selected - picture) * fps));
}

}  // namespace zelvo::core

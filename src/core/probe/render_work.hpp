#pragma once

#include "core/context/time_bounds.hpp"

namespace zelvo::core {

struct ExportOptions;
struct VideoDescription;

// The work of rendering `seconds` of the source from `start` with these options; without a
// description, as for a large, fast source.
RenderWork render_work(const VideoDescription* source, const ExportOptions& options, double start,
                       double seconds);

}  // namespace zelvo::core

/*
 * Estimates a render's load from the source's and the output's size and frame rate, taking the
 * larger of each.
 */
#include "core/probe/render_work.hpp"

#include <algorithm>

#include "core/options/export_options.hpp"
#include "core/options/render_settings.hpp"
#include "core/probe/video_probe.hpp"

namespace zelvo::core {

RenderWork render_work(const VideoDescription* source, const ExportOptions& options, double start,
                       double seconds) {
  // A zero width falls back too, which keeps the division below defined.
  const double width = source && source->width > 0 ? source->width : 3840.0;
  const double height = source && source->height > 0 ? source->height : 2160.0;
  const double fps = source && source->fps > 0 ? source->fps : 60.0;
  const double out_width = render_width(options.width);
  // A 1920x1080 source with an `out_width` of 960 still counts 1920 * 1080 pixels.
  return RenderWork{start, seconds, std::max(fps, static_cast<double>(render_fps(options.fps))),
                    std::max(width, out_width) * std::max(height, height * out_width / width)};
}

}  // namespace zelvo::core

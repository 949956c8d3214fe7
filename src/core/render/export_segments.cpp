#include "core/render/export_segments.hpp"

#include <algorithm>
#include <cmath>

#include "core/context/render_queue.hpp"
#include "core/options/render_settings.hpp"

namespace zelvo::core {
namespace {

// The GIF muxer's time of frame i in centiseconds: i / fps rounded to the nearest, halves up.
std::uint64_t centiseconds(std::uint64_t frame, std::uint32_t fps) {
  return (200 * frame + fps) / (2 * std::uint64_t{fps});
}

}  // namespace

std::uint32_t parts_at_once(std::uint32_t cores, std::size_t slots) {
  const auto room = static_cast<std::uint32_t>(std::min<std::size_t>(slots, 64) - 1) *
                    static_cast<std::uint32_t>(kPartsPerSlot);
  return std::min(cores, std::max(2u, room));
}

std::uint32_t selection_frames(const ExportOptions& options, double duration) {
  double frames = std::floor(duration * render_fps(options.fps) + 1e-6);
  return frames > 0 ? static_cast<std::uint32_t>(std::min(frames, 4e9)) : 0;
}

std::vector<RenderPart> plan_segments(const ExportOptions& options, double duration,
                                      std::uint32_t parallel, bool decode_once) {
  const std::uint32_t fps = render_fps(options.fps);
  const std::uint32_t step = frame_grid_step(fps);
  const std::uint32_t frames = selection_frames(options, duration);
  const double scale = render_width(options.width) / 480.0;
  const double work = frames * kFrameWorkAt480 * scale * scale;

  // Each part costs a start of ffmpeg, a decode from the key frame before it, and the frames of
  // its lead it renders for the join to leave out: one for a GIF, a grid step for an APNG. A
  // part keeps a few times that.
  const std::uint32_t min_frames = options.format == OutputFormat::gif
                                       ? std::max<std::uint32_t>(step, 4)
                                       : std::max<std::uint32_t>(2 * step, 8);
  std::uint32_t count =
      std::min({parallel, static_cast<std::uint32_t>(work / kMinSegmentWork), frames / min_frames});
  std::uint32_t length = 0;
  for (; count >= 2; --count) {
    length = (frames + count - 1) / count;
    length = (length + step - 1) / step * step;
    // The last part must still hold frames of its own, well before the selection's end.
    if (std::uint64_t{count - 1} * length + std::max(step, 2u) <= frames) break;
  }
  // With a palette decoded twice (once for the palette, once by the parts), on two parts that
  // second decode costs about what the parts save, so it takes three.
  const bool palette = options.format == OutputFormat::gif || options.apng_palette;
  if (count < (palette && !decode_once ? 3u : 2u)) return {};

  std::vector<std::uint32_t> firsts;
  for (std::uint32_t k = 0; k < count; ++k) firsts.push_back(k * length);
  return segment_parts(options, firsts);
}

std::vector<RenderPart> segment_parts(const ExportOptions& options,
                                      const std::vector<std::uint32_t>& first_frames) {
  const std::uint32_t fps = render_fps(options.fps);
  const std::uint32_t step = frame_grid_step(fps);
  std::vector<RenderPart> parts(first_frames.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    RenderPart& part = parts[k];
    part.first_frame = first_frames[k];
    part.lead_frames = k > 0 ? step : 0;
    // One frame is enough for a GIF's first frame to be a change. An APNG frame is encoded onto
    // what the frame before leaves standing, which is not always all of it: the join looks for
    // one within the lead that does (see join_apng).
    part.kept_lead = k == 0 ? 0 : options.format == OutputFormat::gif ? 1 : step;
    if (k + 1 < parts.size()) {
      const std::uint32_t end = first_frames[k + 1];
      part.frame_count = end - part.first_frame;
      if (options.format == OutputFormat::gif)
        part.final_delay =
            static_cast<std::uint32_t>(centiseconds(end, fps) - centiseconds(end - 1, fps));
    }
  }
  return parts;
}

}  // namespace zelvo::core

#include "core/context/time_bounds.hpp"

#include <algorithm>
#include <cmath>

namespace zelvo::core {
namespace {

// Pixels a second, far below what ffmpeg does on a slow machine with every slot busy: a
// decode alone runs at hundreds of millions, a 1080p palette pass and dithered encode at tens.
constexpr double kDecodedPixelsPerSecond = 20e6;
constexpr double kRenderedPixelsPerSecond = 2e6;
constexpr double kBytesPerSecond = 1e6;
// A palette pass, the frames, a retry with a decode lead, and one run after the parts failed.
constexpr double kExportPasses = 4;
// Past a month a bound is no bound; it also keeps the conversion to a duration finite.
constexpr double kLongest = 30.0 * 24 * 3600;

// Written so that NaN and what is not above zero are 0; infinity stays.
double positive_or_zero(double value) {
  return value > 0 ? value : 0.0;
}

double work_seconds(const RenderWork& work) {
  const double frame_pixels = positive_or_zero(work.fps) * positive_or_zero(work.pixels);
  return positive_or_zero(work.skipped_seconds) * frame_pixels / kDecodedPixelsPerSecond +
         positive_or_zero(work.rendered_seconds) * frame_pixels / kRenderedPixelsPerSecond;
}

}  // namespace

TimeBounds::Duration TimeBounds::plus_seconds(double seconds) const {
  const double total = std::min(positive_or_zero(seconds * scale_), kLongest);
  return floor_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(total));
}

TimeBounds::Duration TimeBounds::for_work(const RenderWork& work) const {
  return plus_seconds(work_seconds(work));
}

TimeBounds::Duration TimeBounds::for_export(const RenderWork& work) const {
  return plus_seconds(kExportPasses * work_seconds(work));
}

TimeBounds::Duration TimeBounds::for_bytes(double bytes) const {
  return plus_seconds(positive_or_zero(bytes) / kBytesPerSecond);
}

}  // namespace zelvo::core

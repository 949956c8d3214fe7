/*
 * Decides from an estimate of buffered frames whether a palette render is split in two, and
 * carries out the first of those runs.
 */
#include "core/two_pass_palette.hpp"

#include <algorithm>
#include <cmath>

namespace zelvo::core {

// At 480 px wide, a 1920×1080 source gives 480 × 270 × 4 = 518400 bytes a frame; 35 s at 15 fps is
// 525 frames, so 272160000 bytes, just over the one-run bound of 268435456.
std::uint64_t buffered_frame_bytes(const ExportOptions& options, const VideoDescription* source,
                                   double duration) {
  const double width = std::clamp<std::uint32_t>(options.width, 16, 3840);
  const double aspect = source && source->width > 0 && source->height > 0
                            ? double(source->height) / source->width
                            : 16.0 / 9.0;
  const double frames = std::clamp<std::uint32_t>(options.fps, 1, 50) * std::max(duration, 0.0);
  const double bytes = width * std::max(std::round(width * aspect), 2.0) * std::ceil(frames) * 4;
  // Capped a little below 2^64, because converting a double beyond the integer's range is
  // undefined.
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

bool renders_in_two_runs(const ExportOptions& options, const VideoDescription* source,
                         double duration) {
  return uses_palette(options) &&
         buffered_frame_bytes(options, source, duration) > kOnePassFrameBytes;
}

asio::awaitable<std::expected<RunOutcome, std::string>> render_palette(
    ExportRuns& runs, const ExportOptions& options, const std::filesystem::path& palette,
    double start, double duration, ConversionPlan plan,
    const std::function<void(double)>& on_ratio) {
  plan.palette_pass = PalettePass::write_palette;
  co_return co_await runs.run(
      build_conversion_args(options, palette.string(), start, duration, plan), duration, on_ratio,
      ProgressSource::frame_log);
}

}  // namespace zelvo::core

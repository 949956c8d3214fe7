/*
 * Decides whether a palette render would buffer too many scaled frames in one run, and carries out
 * the two-run route that avoids it. The estimate feeds the yes-or-no test, and the render itself
 * trusts its caller to have chosen. Both runs use copies of one plan that differ only in kind, and
 * the palette reaches the second through a temporary PNG.
 */
#include "core/export/palette_file_render.hpp"

#include <algorithm>
#include <cmath>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/export/export_animation.hpp"
#include "core/options/render_settings.hpp"
#include "core/process/temp_files.hpp"

namespace zelvo::core {

std::uint64_t buffered_frame_bytes(const ExportOptions& options, const VideoDescription* source,
                                   double duration) {
  const double width = render_width(options.width);
  const double aspect = source && source->width > 0 && source->height > 0
                            ? double(source->height) / source->width
                            : 16.0 / 9.0;
  const double frames = render_fps(options.fps) * std::max(duration, 0.0);
  // Worked out in double so that huge sizes cannot wrap: 480 by 270 at 15 fps for 10 s is 150
  // frames, 77,760,000 bytes.
  const double bytes = width * std::max(std::round(width * aspect), 2.0) * std::ceil(frames) * 4;
  // Converting a double beyond the integer's range is undefined, so such sizes saturate and still
  // compare as above the bound.
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

bool needs_palette_file(const ExportOptions& options, const VideoDescription* source,
                        double duration) {
  return (options.format == OutputFormat::gif || options.apng_palette) &&
         buffered_frame_bytes(options, source, duration) > kOneRunFrameBytes;
}

// The reference parameters are used again after the first run, so the caller must keep them alive
// until the awaitable ends.
asio::awaitable<std::expected<std::string, ExportFailure>> render_through_palette_file(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options, double start,
    double duration, const RenderPart& whole, const std::filesystem::path& output,
    const std::function<void(double)>& report, std::stop_token stop) {
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(conversion_failure(dir.error()));
  // Owned by the coroutine, so the palette outlasts the second run, which reads it.
  TempFile palette(*dir / temp_file_name(next_temp_number(), "-palette.png"));

  RenderPart pass = whole;
  pass.kind = RenderPart::PaletteImage{};
  // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
  std::function<void(double)> palette_report = [&report](double r) {
    report(kPaletteFileShare * r);
  };
  auto done = co_await run_export_render(app, run, options, palette.path(), start, duration, pass,
                                         duration, palette_report, stop);
  if (!done) co_return std::unexpected(done.error());

  RenderPart frames = whole;
  frames.kind = RenderPart::OntoPalette{palette.path().string()};
  std::function<void(double)> frames_report = [&report](double r) {
    // Continues where the palette run ended: r = 0.5 gives 0.4 + 0.6 * 0.5 = 0.7.
    report(kPaletteFileShare + (1 - kPaletteFileShare) * r);
  };
  co_return co_await run_export_render(app, run, options, output, start, duration, frames, duration,
                                       frames_report, stop);
}

}  // namespace zelvo::core

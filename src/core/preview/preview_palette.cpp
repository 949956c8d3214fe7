/*
 * Makes the palette image that previews draw with, and reuses it while nothing it depends on has
 * changed. preview_palette turns the request into a key and looks that up among the app's kept
 * palettes; on a miss it takes a render slot and runs ffmpeg's palette pass over the whole
 * selection. The file is kept under that key only once the pass has succeeded, so a failed or
 * stopped one leaves nothing for later calls to find.
 */
#include "core/preview/preview_palette.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/context/render_queue.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/messages.hpp"
#include "core/options/render_settings.hpp"
#include "core/probe/render_work.hpp"
#include "core/probe/source_description.hpp"
#include "core/process/source_file.hpp"
#include "core/render/decode_lead.hpp"

namespace zelvo::core {

std::string palette_key(const ExportOptions& options, double start, double duration,
                        const RenderPart& whole) {
  // A file written again under the same name is another source.
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(options.input, ec);
  const auto size = std::filesystem::file_size(options.input, ec);
  const bool gif = options.format == OutputFormat::gif;
  // The user's path: the name ffmpeg reads the source by is the command's own.
  const std::string& name = options.source ? options.source->path() : options.input;
  // Times go in to the millisecond, so starts of 1.2341 and 1.2344 both read 1.234 and share a
  // palette. Settings that do not count for the format are fixed: an APNG writes 256 whatever its
  // colour option, and a GIF writes false for keep_alpha, so changing them does not force a new
  // pass.
  return fmt::format("{}\n{}:{}\n{:.3f}+{:.3f}\n{}:{}:{}:{}:{}:{}:{}", name,
                     written.time_since_epoch().count(), ec ? 0 : size, start, duration,
                     gif ? "gif" : "apng", render_fps(options.fps), render_width(options.width),
                     gif ? render_colors(options.colors) : 256, !gif && options.keep_alpha,
                     whole.square_pixels, whole.keep_last_frame);
}

asio::awaitable<std::expected<std::shared_ptr<const TempFile>, std::string>> preview_palette(
    const AppContext& app, const ExportOptions& options, double start, double duration,
    const RenderPart& whole, std::stop_token stop) {
  // Taken before the pass: a source rewritten while ffmpeg runs gets another time, and later calls
  // miss this entry.
  const std::string key = palette_key(options, start, duration, whole);
  if (auto kept = app.preview_palettes().find(key)) co_return kept;

  auto slot = co_await app.renders().acquire(RenderPriority::interactive, stop);
  if (!slot) co_return std::unexpected(kSuperseded);
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(dir.error());
  auto file = std::make_shared<const TempFile>(
      *dir / temp_file_name(next_temp_number(), "-preview-palette.png"));

  RenderPart pass = whole;
  pass.kind = RenderPart::PaletteImage{};
  // It decodes the whole selection: the bound grows with it.
  auto source = co_await describe_source(app, options.input);
  const auto limit = app.time_bounds().for_work(
      render_work(source ? &*source : nullptr, options, start, duration));
  auto run_pass =
      [&](const RenderPart& plan) -> asio::awaitable<std::expected<RunOutput, std::string>> {
    auto command = ffmpeg_command(app);
    if (!command) co_return std::unexpected(command.error());
    for (auto& argument :
         build_conversion_args(options, file->path().string(), start, duration, plan))
      add_arg(*command, std::move(argument));
    command->stop = stop;
    co_return co_await run_to_completion(std::move(*command), limit);
  };
  auto run = co_await run_pass(pass);
  // A seek that landed where decoding cannot start counts the colours of broken pictures: the
  // pass is made again from where the export's own pass would decode.
  if (run && !stop.stop_requested() && log_reports_damaged_decode(run->stderr_bytes)) {
    auto clean = co_await with_clean_decode(app, options, start, duration, pass, stop);
    if (clean.part.decode_lead != pass.decode_lead) run = co_await run_pass(clean.part);
  }
  // Asked before the run's own result, since a killed ffmpeg would otherwise be reported as a
  // failed encode.
  if (stop.stop_requested()) co_return std::unexpected(kSuperseded);
  if (!run) co_return std::unexpected(run.error());
  if (run->timed_out) co_return std::unexpected(kSourceTimedOut);
  std::error_code ec;
  // For a missing file file_size answers the largest value, not 0, hence the look at ec as well.
  // render_preview_frame reacts to this error by trying again from the frame a player still shows.
  if (run->exit_code != 0 || std::filesystem::file_size(file->path(), ec) == 0 || ec)
    co_return std::unexpected(kClipEncodingFailed);
  app.preview_palettes().keep(key, file);
  co_return file;
}

}  // namespace zelvo::core

#include "core/render_clip.hpp"

#include <chrono>

#include "core/app_context.hpp"
#include "core/base64.hpp"
#include "core/conversion_args.hpp"
#include "core/decode_lead.hpp"
#include "core/ffmpeg_runner.hpp"
#include "core/process/temp_files.hpp"
#include "core/render_queue.hpp"
#include "core/shown_frame.hpp"
#include "core/source_description.hpp"

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

// Generous: a one-second render never takes this long unless its input never ends.
constexpr auto kRenderTimeLimit = 300s;

struct RenderAttempt {
  std::expected<std::string, std::string> bytes;
  bool no_frame = false;  // ran, but nothing started within the stretch
  // ran, and the decoder reported pictures it could not decode whole, or its one frame came late
  bool damaged = false;
};

asio::awaitable<RenderAttempt> render_once(const AppContext& app, const ExportOptions& options,
                                           double start, double duration, bool single_frame,
                                           const RenderPart& plan, std::stop_token stop) {
  std::uint64_t n = next_temp_number();
  const std::string extension = file_suffix_for(options.format);
  auto dir = app.temp_dir().path();
  if (!dir) co_return RenderAttempt{std::unexpected(dir.error())};
  TempFile file(*dir / temp_file_name(n, extension));

  auto args = build_conversion_args(options, file.path().string(), start, duration, plan);
  if (single_frame) insert_before_output(args, "-frames:v", "1");
  auto command = ffmpeg_command(app);
  if (!command) co_return RenderAttempt{std::unexpected(command.error())};
  for (auto& argument : args) add_arg(*command, std::move(argument));
  command->stop = stop;

  auto run = co_await run_to_completion(std::move(*command), kRenderTimeLimit);
  auto bytes = read_whole_file(file.path());  // the file goes with `file`, whatever happened
  if (stop.stop_requested()) co_return RenderAttempt{std::unexpected(kSuperseded)};
  if (!run) co_return RenderAttempt{std::unexpected(run.error())};
  RenderAttempt attempt{std::unexpected(kClipEncodingFailed)};
  attempt.damaged = log_reports_damaged_decode(run->stderr_bytes);
  if (single_frame) {
    const auto late = reported_output_time(run->stderr_bytes);
    if (late && *late > kLateFirstFrame) attempt.damaged = true;
  }
  // ffmpeg can exit 0 having written nothing (no frame after the start): no render either.
  attempt.no_frame =
      found_no_frame(run->exit_code, bytes ? std::optional(bytes->size()) : std::nullopt);
  if (run->exit_code == 0 && bytes && !holds_no_frame(bytes->size()))
    attempt.bytes = std::move(*bytes);
  co_return attempt;
}

// Renders once more from the point a decode from earlier settles on, when that differs from the
// plan's; `plan` and `attempt` then hold the new render.
asio::awaitable<void> render_again_if_cleaner(const AppContext& app, const ExportOptions& options,
                                              double start, double duration, bool single_frame,
                                              RenderPart& plan, RenderAttempt& attempt,
                                              std::stop_token stop) {
  auto clean = co_await with_clean_decode(app, options, start, duration, plan, stop);
  if (clean.decode_lead == plan.decode_lead) co_return;
  plan = clean;
  attempt = co_await render_once(app, options, start, duration, single_frame, plan, stop);
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> render_clip(const AppContext& app,
                                                                     const ExportOptions& options,
                                                                     double start, double duration,
                                                                     bool single_frame,
                                                                     std::stop_token stop) {
  // One slot for the render and its retries: they are one render to the queue.
  auto slot = co_await app.renders().acquire(RenderPriority::interactive, stop);
  if (!slot) co_return std::unexpected(kSuperseded);

  // A source ffmpeg cannot describe still gets its render, which then reports the failure.
  auto source = co_await describe_source(app, options.input);
  RenderPart plan;
  if (source) plan.square_pixels = source->square_pixels;

  // In a sparse video the frame on screen may start well before `start`.
  if (source && is_sparse(*source)) {
    if (auto shown = co_await shown_frame_start(app, options.input, start, stop);
        shown && *shown < start) {
      duration += start - *shown;
      start = *shown;
      plan.keep_last_frame = true;
    }
  }

  auto attempt = co_await render_once(app, options, start, duration, single_frame, plan, stop);
  // Damage after the seek: a sync point that does not decode on its own, or an open GOP's
  // frames before the seek point. Only the first needs a decode from earlier.
  if (attempt.damaged)
    co_await render_again_if_cleaner(app, options, start, duration, single_frame, plan, attempt,
                                     stop);
  if (attempt.no_frame && !plan.keep_last_frame) {
    // Past the last frame's start: the frame a player still shows there. At `start` itself it
    // is the only frame, as in a still image, which a frame rate below its own would drop.
    auto shown = co_await shown_frame_start(app, options.input, start, stop);
    if (shown && *shown <= start) {
      duration += start - *shown;
      start = *shown;
      plan.keep_last_frame = true;
      attempt = co_await render_once(app, options, start, duration, single_frame, plan, stop);
      // That frame exists, so a seek that still finds none may have started where the decoder
      // waits, without a word, for a picture it can decode.
      if (attempt.damaged || attempt.no_frame)
        co_await render_again_if_cleaner(app, options, start, duration, single_frame, plan, attempt,
                                         stop);
    }
  }
  co_return std::move(attempt.bytes);
}

asio::awaitable<std::expected<std::string, std::string>> render_preview_frame(
    const AppContext& app, ExportOptions options, double time, std::stop_token stop) {
  auto bytes = co_await render_clip(app, options, time, 1.0, true, std::move(stop));
  if (!bytes) co_return std::unexpected(bytes.error());
  const char* media_type = options.format == OutputFormat::apng ? "image/png" : "image/gif";
  co_return "data:" + std::string(media_type) + ";base64," + base64_encode(*bytes);
}

}  // namespace zelvo::core

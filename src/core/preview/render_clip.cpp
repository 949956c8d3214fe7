#include "core/preview/render_clip.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "compat/stop_token.hpp"
#include "core/base64.hpp"
#include "core/context/app_context.hpp"
#include "core/context/render_queue.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/options/render_settings.hpp"
#include "core/preview/gif_engine_preview.hpp"
#include "core/preview/preview_palette.hpp"
#include "core/probe/decode_findings.hpp"
#include "core/probe/render_work.hpp"
#include "core/probe/shown_frame.hpp"
#include "core/probe/source_description.hpp"
#include "core/process/temp_files.hpp"
#include "core/render/conversion_args.hpp"
#include "core/render/decode_lead.hpp"
#include "core/render/export_segments.hpp"
#include "core/render/render_span.hpp"

namespace zelvo::core {
namespace {

struct RenderAttempt {
  std::expected<std::string, std::string> bytes;
  bool no_frame = false;  // ran, but nothing started within the stretch
  // ran, and the decoder reported pictures it could not decode whole, or its one frame came late
  bool damaged = false;
};

// `source` is the source's description, when ffmpeg gave one.
asio::awaitable<RenderAttempt> render_once(const AppContext& app, const ExportOptions& options,
                                           const VideoDescription* source, double start,
                                           double duration, bool single_frame,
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

  const auto limit = app.time_bounds().for_work(render_work(source, options, start, duration));
  auto run = co_await run_to_completion(std::move(*command), limit);
  auto bytes = read_whole_file(file.path());  // the file goes with `file`, whatever happened
  if (stop.stop_requested()) co_return RenderAttempt{std::unexpected(kSuperseded)};
  if (!run) co_return RenderAttempt{std::unexpected(run.error())};
  if (run->timed_out) co_return RenderAttempt{std::unexpected(kSourceTimedOut)};
  RenderAttempt attempt{std::unexpected(kClipEncodingFailed)};
  attempt.damaged = log_reports_damaged_decode(run->stderr_bytes);
  // A frame of a grid keeps its time on it; the first frame of a plain render starts at 0.
  if (single_frame && !plan.frame_count) {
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
                                              const VideoDescription* source, double start,
                                              double duration, bool single_frame, RenderPart& plan,
                                              RenderAttempt& attempt, std::stop_token stop) {
  auto again = co_await plan_after_damage(app, options, start, duration, plan, stop);
  if (!again) co_return;
  plan = std::move(*again);
  attempt = co_await render_once(app, options, source, start, duration, single_frame, plan, stop);
}

// The frame of an export's grid on screen `seconds` after its first frame's start: each shows
// until the next one's start, which for a GIF falls on the muxer's rounded centiseconds.
std::uint32_t frame_shown_at(const ExportOptions& options, double seconds) {
  const std::uint64_t fps = render_fps(options.fps);
  const double at = std::clamp(seconds, 0.0, 4e6) * 1e9;  // nanoseconds, whole
  const auto nanos = static_cast<std::uint64_t>(std::floor(at + 0.5));
  if (options.format != OutputFormat::gif)
    return static_cast<std::uint32_t>(nanos * fps / 1'000'000'000);
  // Frame k starts at centisecond (200k + fps) / (2 fps), halves up: the last k whose start is
  // not after the time.
  const std::uint64_t centis = nanos / 10'000'000;
  return static_cast<std::uint32_t>((2 * fps * centis + fps - 1) / 200);
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> render_clip(
    const AppContext& app, const ExportOptions& requested, double start, double duration,
    bool single_frame, std::stop_token stop, const RenderPart* base) {
  // One slot for the render and its retries: they are one render to the queue.
  auto slot = co_await app.renders().acquire(RenderPriority::interactive, stop);
  if (!slot) co_return std::unexpected(kSuperseded);

  // A source ffmpeg cannot describe still gets its render, which then reports the failure;
  // one that no longer answers would stall the render too.
  auto source = co_await describe_source(app, requested.input);
  if (!source && source.error() == kSourceTimedOut) co_return std::unexpected(kSourceTimedOut);
  ExportOptions options = requested;
  if (source) options.video_decoder = source->alpha_decoder;
  RenderSpan span{start, duration, base ? *base : RenderPart{}};
  RenderPart& plan = span.plan;
  if (source) plan.square_pixels = source->square_pixels;
  // Frames of a grid: the caller chose its start.
  const bool on_grid = plan.frame_count.has_value();
  const std::uint32_t fps = render_fps(options.fps);

  // In a sparse video the frame on screen may start well before `start`: the render is sought
  // at its start, and keeps the frames from the grid point nearest `start` on, as the export
  // does.
  if (source && is_sparse(*source) && !on_grid) {
    if (auto shown = co_await shown_frame_start(app, options.input, start, stop);
        shown && *shown < start)
      start_at_picture(span, *shown, fps, true);
  }

  // A source whose checks already found the lead its renders need starts with it.
  if (const auto known = known_decode_finding(options.input))
    plan.decode_lead = std::max(plan.decode_lead, known->decode_lead);
  const VideoDescription* described = source ? &*source : nullptr;
  auto attempt = co_await render_once(app, options, described, span.start, span.duration,
                                      single_frame, plan, stop);
  // Damage after the seek: a sync point that does not decode on its own, or an open GOP's
  // frames before the seek point. Only the first needs a decode from earlier.
  if (attempt.damaged)
    co_await render_again_if_cleaner(app, options, described, span.start, span.duration,
                                     single_frame, plan, attempt, stop);
  if (attempt.no_frame && !plan.keep_last_frame && !on_grid) {
    // Past the last frame's start: the frame a player still shows there. At `start` itself it
    // is the only frame, as in a still image, which a frame rate below its own would drop.
    auto shown = co_await shown_frame_start(app, options.input, span.start, stop);
    if (shown && *shown <= span.start) {
      start_at_picture(span, *shown, fps, false);
      attempt = co_await render_once(app, options, described, span.start, span.duration,
                                     single_frame, plan, stop);
      // That frame exists, so a seek that still finds none may have started where the decoder
      // waits, without a word, for a picture it can decode.
      if (attempt.damaged || attempt.no_frame)
        co_await render_again_if_cleaner(app, options, described, span.start, span.duration,
                                         single_frame, plan, attempt, stop);
    }
  }
  co_return std::move(attempt.bytes);
}

asio::awaitable<std::expected<std::string, std::string>> render_preview_frame(
    const AppContext& app, ExportOptions options, double time, std::stop_token stop) {
  // The export's span of the source and its plan (see export_render).
  auto source = co_await describe_source(app, options.input);
  if (!source && source.error() == kSourceTimedOut) co_return std::unexpected(kSourceTimedOut);
  if (source) options.video_decoder = source->alpha_decoder;
  RenderSpan span{options.start, selection_duration(options), {}};
  RenderPart& whole = span.plan;
  if (source) whole.square_pixels = source->square_pixels;
  const double& start = span.start;
  const double& length = span.duration;
  const std::uint32_t fps = render_fps(options.fps);
  if (source && is_sparse(*source)) {
    auto shown = co_await shown_frame_start(app, options.input, start, stop);
    if (shown && *shown < start) start_at_picture(span, *shown, fps, false);
  }
  if (stop.stop_requested()) co_return std::unexpected(kSuperseded);

  RenderPart plan;
  std::shared_ptr<const TempFile> palette;
  // Our own engine draws the frame itself, from the frame ffmpeg picked and scaled.
  const bool own_engine =
      options.format == OutputFormat::gif && options.gif_engine == GifEngine::imagequant;
  auto make_palette =
      [&]() -> asio::awaitable<std::expected<std::shared_ptr<const TempFile>, std::string>> {
    if (own_engine) co_return co_await gif_engine_palette(app, options, start, length, whole, stop);
    co_return co_await preview_palette(app, options, start, length, whole, stop);
  };
  if (options.format == OutputFormat::gif || options.apng_palette) {
    auto made = co_await make_palette();
    // No frame from the start on: as the export does, the frame a player still shows there.
    if (!made && made.error() == kClipEncodingFailed && !whole.keep_last_frame) {
      auto shown = co_await shown_frame_start(app, options.input, start, stop);
      if (shown && *shown <= start) {
        start_at_picture(span, *shown, fps, false);
        made = co_await make_palette();
      }
    }
    if (!made) co_return std::unexpected(made.error());
    palette = std::move(*made);
    if (own_engine)
      plan.kind = RenderPart::PamFrames{};
    else
      plan.kind = RenderPart::OntoPalette{palette->path().string()};
  }
  std::expected<std::string, std::string> bytes;
  const std::uint32_t frames = selection_frames(options, length);
  if (frames > 0 && time >= start && time <= start + length) {
    const std::uint32_t k = std::min(frame_shown_at(options, time - start), frames - 1);
    const std::uint32_t step = frame_grid_step(options.fps);
    // Decoded from a grid step or more before, as a part of a split export is, so that the
    // frame is drawn from the same source frame as in the export's one run.
    const std::uint32_t from = k >= step ? (k / step - 1) * step : 0;
    plan.square_pixels = whole.square_pixels;
    plan.keep_last_frame = whole.keep_last_frame;
    plan.first_frame = k;
    plan.lead_frames = k - from;
    plan.frame_count = 1;
    bytes = co_await render_clip(app, options, start, length, true, stop, &plan);
  } else {
    bytes = co_await render_clip(app, options, time, 1.0, true, stop, &plan);
  }
  if (!bytes) co_return std::unexpected(bytes.error());
  if (own_engine) {
    bytes = draw_gif_engine_frame(options, *palette, *bytes);
    if (!bytes) co_return std::unexpected(bytes.error());
  }
  const char* media_type = options.format == OutputFormat::apng ? "image/png" : "image/gif";
  co_return "data:" + std::string(media_type) + ";base64," + base64_encode(*bytes);
}

}  // namespace zelvo::core

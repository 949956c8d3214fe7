#include "core/export/export_animation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <thread>

#include <filesystem>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "compat/from_chars.hpp"
#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/context/disk_room.hpp"
#include "core/context/render_queue.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_child.hpp"
#include "core/export/export_destination.hpp"
#include "core/export/finished_animation.hpp"
#include "core/export/forward_progress.hpp"
#include "core/export/gif_engine_export.hpp"
#include "core/export/palette_file_render.hpp"
#include "core/export/played_duration.hpp"
#include "core/export/private_paths.hpp"
#include "core/export/segmented_export.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/options/render_settings.hpp"
#include "core/probe/cut_source.hpp"
#include "core/probe/render_work.hpp"
#include "core/probe/shown_frame.hpp"
#include "core/probe/source_description.hpp"
#include "core/process/event_queue.hpp"
#include "core/process/source_file.hpp"
#include "core/render/conversion_args.hpp"
#include "core/render/export_segments.hpp"
#include "core/render/render_span.hpp"
#include "core/text_trim.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {
namespace {

// One decimal, with the French decimal comma.
std::string french_seconds(double seconds) {
  std::string text = fmt::format("{:.1f}", seconds);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

using RenderOutcome = std::expected<std::string, ExportFailure>;

// What every kind of render of one export needs.
struct ExportJob {
  const AppContext& app;
  ConversionState::Export& run;
  const ExportOptions& options;
  ExportDestination& destination;
  const VideoDescription* source;      // null when ffmpeg could not describe it
  std::function<void(double)> report;  // the export's bar, which only moves forward
  std::stop_token stop;

  bool cancelled() const { return run.cancelled() || stop.stop_requested(); }
};

// The export in one run of ffmpeg, or in two through a palette file when one run would buffer
// too many frames. `span` ends as the render that was kept read the source.
asio::awaitable<RenderOutcome> render_once(const ExportJob& job, RenderSpan& span) {
  const auto& output = job.destination.partial();
  if (needs_palette_file(job.options, job.source, span.duration))
    co_return co_await render_through_palette_file(job.app, job.run, job.options, span.start,
                                                   span.duration, span.plan, output, job.report,
                                                   job.stop);
  auto result =
      co_await run_export_render(job.app, job.run, job.options, output, span.start, span.duration,
                                 span.plan, span.duration, job.report, job.stop);
  // After the last frame's start nothing is left to render from there: the frame a player
  // still shows is where the animation begins.
  const bool cancelled = !result && result.error().cancelled;
  if (!cancelled && !span.plan.keep_last_frame && holds_no_frame_at(output)) {
    // At the selection's start itself the frame is the only one, as in a still image, which
    // a frame rate below its own would drop.
    auto shown = co_await shown_frame_start(job.app, job.options.input, span.start, job.stop);
    if (shown && *shown <= span.start) {
      start_at_picture(span, *shown, render_fps(job.options.fps), false);
      result = co_await run_export_render(job.app, job.run, job.options, output, span.start,
                                          span.duration, span.plan, span.duration, job.report,
                                          job.stop, true);
    }
  }
  co_return result;
}

// One run's first frame after `start` (first_frame_after), looked up as a task of its own whose
// answer the queue gets, so that it runs while the caller awaits another lookup.
std::shared_ptr<EventQueue<std::optional<double>>> look_up_first_frame(const AppContext& app,
                                                                       std::string input,
                                                                       double start,
                                                                       std::stop_token stop) {
  auto answer = std::make_shared<EventQueue<std::optional<double>>>();
  asio::co_spawn(
      app.executor(),
      [&app, input = std::move(input), start, stop, answer,
       running = app.tasks().start()]() -> asio::awaitable<void> {
        std::optional<double> time;
        try {
          time = co_await first_frame_after(app, input, start, stop);
        } catch (const std::exception&) {
        }
        answer->push(time);
      },
      asio::detached);
  return answer;
}

// A split export's parts, the options they render (the selection as `span` reads it), and the
// room on disk they hold. No parts: the export runs once.
struct SplitPlan {
  ExportOptions options;
  std::vector<RenderPart> parts;
  bool decode_once = false;
  std::filesystem::path parts_dir;
  std::optional<DiskRoom::Reservation> frames_room, parts_room;
};

asio::awaitable<SplitPlan> plan_split(const ExportJob& job, const RenderSpan& span,
                                      std::uint32_t cores) {
  const AppContext& app = job.app;
  SplitPlan plan;
  plan.options = job.options;
  plan.options.start = span.start;
  plan.options.end = span.start + span.duration;
  const double start = span.start, length = span.duration;
  // Each part takes its share of the render queue, and more parts than fit would only wait.
  const auto parallel = parts_at_once(cores, app.renders().slots());
  const auto temp_dir = app.temp_dir().path();
  // The frames decoded once and the parts claim their room on disk first, as other exports at
  // the same time do.
  plan.decode_once = temp_dir && decodes_once(plan.options, job.source, length, *temp_dir);
  if (plan.decode_once) {
    plan.frames_room = app.disk_room().reserve(
        *temp_dir, 2 * buffered_frame_bytes(plan.options, job.source, length));
    plan.decode_once = plan.frames_room.has_value();
  }
  auto& parts = plan.parts;
  parts = plan_segments(plan.options, length, parallel, plan.decode_once);
  // Parts that seek the source are planned up to its last picture, which may start long before
  // the sound ends: a part sought past it would render nothing. (Frames decoded once end with
  // the picture by themselves.) After the last picture's start one run shows it alone.
  // Meanwhile the lookup of one run's first frame runs beside it, for the last part's end.
  std::optional<double> first_frame;
  if (!parts.empty() && !plan.decode_once) {
    auto first = look_up_first_frame(app, job.options.input, start, job.stop);
    const auto last = co_await shown_frame_start(app, job.options.input, start + length, job.stop);
    if (auto found = co_await first->async_pop(asio::use_awaitable)) first_frame = *found;
    if (job.cancelled() || !last || !(*last > start))
      parts.clear();
    else if (*last < start + length)
      parts = plan_segments(plan.options, *last - start, parallel, plan.decode_once);
  }
  // The first part keeps what one run keeps of its grid.
  const std::uint32_t first_kept = span.plan.first_frame;
  if (!parts.empty() && first_kept > 0) {
    if (parts.size() < 2 || parts[1].first_frame < first_kept + 2) {
      parts.clear();
    } else {
      parts[0].first_frame = parts[0].lead_frames = first_kept;
      parts[0].frame_count = parts[1].first_frame - first_kept;
    }
  }
  // A last part sought from elsewhere ends where one run's length, counted from its first
  // frame, ends it; a hundredth of a millisecond short of the first frame one run leaves out, so
  // that a frame right there is left out however the time is rounded to the stream's. (Parts
  // read from frame files were cut by a run from the start. One run that keeps its grid from a
  // later point than its seek, in a sparse video, ends on the grid, and so does its last part.)
  if (first_frame && parts.size() > 1 && parts.front().first_frame == 0)
    parts.back().source_end = *first_frame + length - 1e-5;
  for (auto& part : parts) {
    part.square_pixels = span.plan.square_pixels;
    // The cores shared out among the parts; two each at least, so that one waits less for the
    // decoder between its frames.
    part.decode_threads = std::max<std::uint32_t>(
        2, (cores + parts.size() - 1) / std::max<std::size_t>(parts.size(), 1));
  }
  // The parts need the private temporary directory; without it the single run still works.
  // They lie there when it has room for them, otherwise beside the destination, where the
  // joined file lands too; with room in neither, the export runs once as a whole.
  if (!parts.empty() && temp_dir) {
    const std::uint64_t bytes = parts_bytes(plan.options, job.source, length);
    const auto beside = job.destination.partial().parent_path();
    if ((plan.parts_room = app.disk_room().reserve(*temp_dir, bytes)))
      plan.parts_dir = *temp_dir;
    else if ((plan.parts_room = app.disk_room().reserve(beside, 2 * bytes)))
      plan.parts_dir = beside;
  }
  if (plan.parts_dir.empty()) {
    parts.clear();
    plan.frames_room.reset();
  }
  co_return plan;
}

// The export in parts at once, or once when it would not gain from parts. Whatever failed in
// parts, a seek that landed where decoding cannot start among others, one run may still serve;
// only a cancel and a full disk are final, and once the application is ending it starts nothing
// more.
asio::awaitable<RenderOutcome> render_split_or_once(const ExportJob& job, RenderSpan& span,
                                                    std::uint32_t cores) {
  auto plan = co_await plan_split(job, span, cores);
  if (job.cancelled()) co_return std::unexpected(ExportFailure{kCancelled, true});
  if (plan.parts.empty()) co_return co_await render_once(job, span);
  auto rendered = co_await render_in_segments(
      job.app, job.run, plan.options, span.duration, std::move(plan.parts), plan.decode_once,
      plan.parts_dir, job.destination.partial(), job.report, job.stop);
  if (rendered || rendered.error().cancelled || rendered.error().write_error ||
      job.app.children().stopped())
    co_return rendered;
  plan = SplitPlan{};  // the room the parts held goes back first
  co_return co_await render_once(job, span);
}

// The rendered partial file checked and put in place of the destination.
asio::awaitable<std::expected<RenderedExport, std::string>> finish_export(
    const ExportJob& job, const RenderSpan& span, const std::optional<RenderBounds>& bounds,
    RenderOutcome rendered) {
  // The partial file may lie in the private directory too: named as the destination first.
  auto shown = [&](std::string text) {
    return without_private_paths(job.destination.with_destination_name(std::move(text)));
  };
  if (!rendered) co_return std::unexpected(shown(rendered.error().text));
  const std::string log = shown(*rendered);
  auto failed = [&](const std::string& error) {
    const std::string reason = shown(error);
    // A file cut short is ffmpeg's failure, explained by what it said; the reason follows.
    if (reason == kIncompleteAnimation && !log.empty())
      return conversion_failure(log + "\n" + reason).text;
    return conversion_failure(reason).text;
  };
  const auto& options = job.options;
  // A source written to while the passes read it gave frames of two videos, or too few.
  if (options.source && options.source->changed()) co_return std::unexpected(kSourceChanged);
  // Frames that stop well before a selection the header promised are a failure, unless the
  // picture ends there cleanly (a video whose sound lasts longer).
  const auto* source = job.source;
  if (source && !source->duration_unknown &&
      span.start + span.duration <= source->duration + 0.05) {
    const double frame = 1.0 / render_fps(options.fps);
    const auto played = played_duration(job.destination.partial(), options.format);
    if (played && *played + std::max(0.5, 3 * frame) < span.duration) {
      const double stopped = span.start + *played;
      const bool cut = co_await picture_cut_short(job.app, options.input, stopped, job.stop);
      if (job.cancelled()) co_return std::unexpected(kCancelled);
      if (cut)
        co_return std::unexpected(
            fmt::format(fmt::runtime(kSourceEndsEarly), french_seconds(stopped),
                        french_seconds(source->duration), french_seconds(stopped)));
    }
  }
  if (bounds) {
    auto written = job.destination.finished_size(options.format);
    if (!written) co_return std::unexpected(failed(written.error()));
    if (*written > bounds->max_bytes)
      co_return RenderedExport{*written, true, job.run.damaged_source()};
  }
  job.report(1);
  // A cancel that comes before the rename wins, even once the file is whole.
  const std::function<bool()> cancelled = [&job] { return job.cancelled(); };
  auto size = job.destination.install(options.format, cancelled);
  if (!size && cancelled()) co_return std::unexpected(kCancelled);
  if (!size) co_return std::unexpected(failed(size.error()));
  co_return RenderedExport{*size, false, job.run.damaged_source()};
}

}  // namespace

std::optional<double> progress_ratio(std::string_view line, double duration) {
  std::string text = decode_utf8_lossy(line);
  std::string_view trimmed = trim(text);
  constexpr std::string_view kKey = "out_time_us=";
  if (trimmed.size() < 12 || !trimmed.starts_with(kKey)) return std::nullopt;
  std::string_view rest = trimmed.substr(kKey.size());
  double micros = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), micros);
  if (ec != std::errc() || ptr != rest.data() + rest.size() || !std::isfinite(micros))
    return std::nullopt;
  return std::clamp(micros / 1000000.0 / duration, 0.0, 1.0);
}

void StderrTail::add(std::string_view line) {
  // A block is its head at the margin and the indented lines below it; ffmpeg's messages start
  // at the margin.
  if (in_description_ && (line.starts_with(' ') || line.starts_with('\t'))) return;
  in_description_ = false;
  for (std::string_view head : {"Input #", "Output #", "Stream mapping:"})
    if (line.starts_with(head)) {
      in_description_ = true;
      return;
    }
  if (line.starts_with("Press [q] to stop")) return;
  lines_.emplace_back(trim(decode_utf8_lossy(line)));
  if (lines_.size() > kMaxLines) lines_.erase(lines_.begin());
}

std::string StderrTail::joined() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines_[i];
  }
  return text;
}

asio::awaitable<std::expected<RenderedExport, std::string>> export_animation(const AppContext& app,
                                                                             ConversionState& state,
                                                                             ExportOptions options,
                                                                             std::uint64_t number,
                                                                             std::stop_token stop) {
  std::optional<ConversionState::Export> running;
  auto rendered =
      co_await export_render(app, state, std::move(options), std::nullopt, running, number, stop);
  co_return rendered;
}

asio::awaitable<std::expected<RenderedExport, std::string>> export_render(
    const AppContext& app, ConversionState& state, ExportOptions options,
    std::optional<RenderBounds> bounds, std::optional<ConversionState::Export>& running,
    std::uint64_t number, std::stop_token stop) {
  // A cancel reaches an export still waiting for a slot through the token; ConversionState
  // only knows exports whose ffmpeg runs.
  if (!stop.stop_possible()) stop = app.export_requests().token();

  // Checked first, so that a missing ffmpeg is reported before any file is touched.
  if (auto command = ffmpeg_command(app); !command) co_return std::unexpected(command.error());

  auto destination =
      ExportDestination::prepare(options.input, options.output, options.format, app.temp_dir());
  if (!destination) co_return std::unexpected(destination.error());

  if (!running) running.emplace(state.start_export());

  // The source's pixel shape, and in a sparse video the start of the frame on screen at the
  // selection's start, which may lie well before it: the render is sought there, so that the
  // picture is decoded, but keeps the frames from the grid point nearest the selection's start.
  auto source = co_await describe_source(app, options.input, false, stop);
  if (running->cancelled() || stop.stop_requested()) co_return std::unexpected(kCancelled);
  // A source that no longer answers would stall every render too.
  if (!source && source.error() == kSourceTimedOut) co_return std::unexpected(kExportTimedOut);
  RenderSpan span{options.start, selection_duration(options), {}};
  // A source that stalls or never ends must not hold the export's slots for ever.
  running->limit_time(app.time_bounds().for_export(
      render_work(source ? &*source : nullptr, options, span.start, span.duration)));
  if (source) options.video_decoder = source->alpha_decoder;
  if (source) span.plan.square_pixels = source->square_pixels;
  if (source && is_sparse(*source)) {
    auto shown = co_await shown_frame_start(app, options.input, span.start, stop);
    if (shown && *shown < span.start) start_at_picture(span, *shown, render_fps(options.fps), true);
  }

  // Within `bounds`' stretch of the bar, and only forward: a pass done again, or one run after
  // a split that gave way, does not take it back.
  const double progress_from = bounds ? bounds->progress_from : 0.0;
  const double progress_span = bounds ? bounds->progress_to - progress_from : 1.0;
  const bool events = !bounds || bounds->progress_events;
  auto bar = std::make_shared<ForwardProgress>([&app, progress_from, progress_span, number,
                                                output = options.output, events](double ratio) {
    if (!events) return;
    app.events().send(
        "export-progress",
        {{"ratio", progress_from + ratio * progress_span}, {"export", number}, {"output", output}});
  });
  const ExportJob job{app,
                      *running,
                      options,
                      *destination,
                      source ? &*source : nullptr,
                      [bar](double ratio) { (*bar)(ratio); },
                      stop};

  const auto cores = parallel_renders();
  RenderOutcome rendered;
  // Our own GIF engine uses every core itself, in one run of ffmpeg.
  if (options.format == OutputFormat::gif && options.gif_engine == GifEngine::imagequant)
    rendered =
        co_await render_with_gif_engine(app, *running, options, destination->partial(), span.start,
                                        span.duration, span.plan, job.report, stop, cores);
  else
    rendered = co_await render_split_or_once(job, span, cores);
  co_return co_await finish_export(job, span, bounds, std::move(rendered));
}

void to_json(Json& json, const RenderedExport& rendered) {
  if (rendered.damaged_source)
    json = {{"bytes", rendered.bytes}, {"damagedSource", true}};
  else
    json = rendered.bytes;
}

}  // namespace zelvo::core

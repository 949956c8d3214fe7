#include "core/export/export_animation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <thread>

#include <filesystem>

#include <fmt/format.h>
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
#include "core/process/source_file.hpp"
#include "core/render/conversion_args.hpp"
#include "core/render/export_segments.hpp"
#include "core/text_trim.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {
namespace {

std::string failure_text(const std::string& detail) {
  return kConversionFailed + detail;
}

// One decimal, with the French decimal comma.
std::string french_seconds(double seconds) {
  std::string text = fmt::format("{:.1f}", seconds);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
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
  const double duration = selection_duration(options);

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
  // selection's start, which may lie well before it.
  auto source = co_await describe_source(app, options.input, false, stop);
  if (running->cancelled() || stop.stop_requested()) co_return std::unexpected(kCancelled);
  // A source that no longer answers would stall every render too.
  if (!source && source.error() == kSourceTimedOut) co_return std::unexpected(kExportTimedOut);
  // A source that stalls or never ends must not hold the export's slots for ever.
  running->limit_time(app.time_bounds().for_export(
      render_work(source ? &*source : nullptr, options, options.start, duration)));
  if (source) options.video_decoder = source->alpha_decoder;
  RenderPart whole;
  if (source) whole.square_pixels = source->square_pixels;
  double start = options.start;
  double length = duration;
  // With `cut`, the render is sought at the picture's start, so that the picture is decoded,
  // but keeps the frames from the grid point nearest the selection's start on, as selected.
  auto start_from = [&](std::optional<double> shown, bool cut) {
    if (!shown || !(*shown < start)) return false;
    const double selected = start;
    length += start - *shown;
    start = *shown;
    whole.keep_last_frame = true;
    if (cut) {
      whole.first_frame = whole.lead_frames =
          static_cast<std::uint32_t>(std::lround((selected - start) * render_fps(options.fps)));
    }
    return true;
  };
  if (source && is_sparse(*source))
    start_from(co_await shown_frame_start(app, options.input, start, stop), true);
  const double progress_from = bounds ? bounds->progress_from : 0.0;
  const double progress_span = bounds ? bounds->progress_to - progress_from : 1.0;
  // After a split render gave way to one run, the bar only moves on past where it was.
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  double furthest = 0;
  bool monotonic = false;
  const bool events = !bounds || bounds->progress_events;
  std::function<void(double)> report = [&app, progress_from, progress_span, &furthest, &monotonic,
                                        number, &options, events](double ratio) {
    if (!events || (monotonic && ratio <= furthest)) return;
    furthest = std::max(furthest, ratio);
    app.events().send("export-progress", {{"ratio", progress_from + ratio * progress_span},
                                          {"export", number},
                                          {"output", options.output}});
  };

  // Each part takes its share of the render queue, and more parts than fit would only wait.
  const auto cores = parallel_renders();
  const auto parallel = parts_at_once(cores, app.renders().slots());
  ExportOptions planned = options;
  planned.start = start;
  planned.end = start + length;
  const auto temp_dir = app.temp_dir().path();
  const VideoDescription* described = source ? &*source : nullptr;
  // The frames decoded once and the parts claim their room on disk first, as other exports at
  // the same time do.
  std::optional<DiskRoom::Reservation> frames_room, parts_room;
  bool decode_once = temp_dir && decodes_once(planned, described, length, *temp_dir);
  if (decode_once) {
    frames_room =
        app.disk_room().reserve(*temp_dir, 2 * buffered_frame_bytes(planned, described, length));
    decode_once = frames_room.has_value();
  }
  // Our own GIF engine uses every core itself, in one run of ffmpeg.
  const bool own_engine =
      options.format == OutputFormat::gif && options.gif_engine == GifEngine::imagequant;
  if (own_engine) {
    decode_once = false;
    frames_room.reset();
  }
  auto parts = own_engine ? std::vector<RenderPart>{}
                          : plan_segments(planned, length, parallel, decode_once);
  // Parts that seek the source are planned up to its last picture, which may start long before
  // the sound ends: a part sought past it would render nothing. (Frames decoded once end with
  // the picture by themselves.) After the last picture's start one run shows it alone.
  if (!parts.empty() && !decode_once) {
    const auto last = co_await shown_frame_start(app, options.input, start + length, stop);
    if (running->cancelled() || stop.stop_requested()) co_return std::unexpected(kCancelled);
    if (!last || !(*last > start))
      parts.clear();
    else if (*last < start + length)
      parts = plan_segments(planned, *last - start, parallel, decode_once);
  }
  // The first part keeps what one run keeps of its grid.
  if (!parts.empty() && whole.first_frame > 0) {
    if (parts.size() < 2 || parts[1].first_frame < whole.first_frame + 2) {
      parts.clear();
    } else {
      parts[0].first_frame = parts[0].lead_frames = whole.first_frame;
      parts[0].frame_count = parts[1].first_frame - whole.first_frame;
    }
  }
  for (auto& part : parts) {
    part.square_pixels = whole.square_pixels;
    // The cores shared out among the parts; two each at least, so that one waits less for the
    // decoder between its frames.
    part.decode_threads = std::max<std::uint32_t>(
        2, (cores + parts.size() - 1) / std::max<std::size_t>(parts.size(), 1));
  }
  // The parts need the private temporary directory; without it the single run still works.
  // They lie there when it has room for them, otherwise beside the destination, where the
  // joined file lands too; with room in neither, the export runs once as a whole.
  std::filesystem::path parts_dir;
  if (!parts.empty() && temp_dir) {
    const std::uint64_t bytes = parts_bytes(planned, described, length);
    const auto beside = destination->partial().parent_path();
    if ((parts_room = app.disk_room().reserve(*temp_dir, bytes)))
      parts_dir = *temp_dir;
    else if ((parts_room = app.disk_room().reserve(beside, 2 * bytes)))
      parts_dir = beside;
  }
  if (parts_dir.empty()) {
    parts.clear();
    frames_room.reset();
  }
  std::expected<std::string, ExportFailure> rendered;
  auto run_whole = [&](bool frame_expected) {
    return run_export_render(app, *running, options, destination->partial(), start, length, whole,
                             length, report, stop, frame_expected);
  };
  auto render_unsplit = [&]() -> asio::awaitable<std::expected<std::string, ExportFailure>> {
    if (needs_palette_file(options, source ? &*source : nullptr, length))
      co_return co_await render_through_palette_file(app, *running, options, start, length, whole,
                                                     destination->partial(), report, stop);
    auto result = co_await run_whole(false);
    // After the last frame's start nothing is left to render from there: the frame a player
    // still shows is where the animation begins.
    const bool cancelled = !result && result.error().cancelled;
    if (!cancelled && !whole.keep_last_frame && holds_no_frame_at(destination->partial())) {
      // At the selection's start itself the frame is the only one, as in a still image, which
      // a frame rate below its own would drop.
      auto shown = co_await shown_frame_start(app, options.input, start, stop);
      if (shown && *shown <= start) {
        start_from(shown, false);
        whole.keep_last_frame = true;
        result = co_await run_whole(true);
      }
    }
    co_return result;
  };
  if (own_engine) {
    rendered = co_await render_with_gif_engine(app, *running, options, destination->partial(),
                                               start, length, whole, report, stop, cores);
  } else if (parts.empty()) {
    rendered = co_await render_unsplit();
  } else {
    rendered =
        co_await render_in_segments(app, *running, planned, length, std::move(parts), decode_once,
                                    parts_dir, destination->partial(), report, stop);
    // Whatever failed in parts, a seek that landed where decoding cannot start among others,
    // one run may still serve; only a cancel and a full disk are final.
    // When the application is ending it starts nothing more: the parts' failure stands.
    if (!rendered && !rendered.error().cancelled && !rendered.error().write_error &&
        !app.children().stopped()) {
      monotonic = true;
      frames_room.reset();
      parts_room.reset();
      rendered = co_await render_unsplit();
    }
  }
  // The partial file may lie in the private directory too: named as the destination first.
  auto shown = [&](std::string text) {
    return without_private_paths(destination->with_destination_name(std::move(text)));
  };
  if (!rendered) co_return std::unexpected(shown(rendered.error().text));
  const std::string log = shown(*rendered);
  auto failed = [&](const std::string& error) {
    const std::string reason = shown(error);
    // A file cut short is ffmpeg's failure, explained by what it said; the reason follows.
    if (reason == kIncompleteAnimation && !log.empty()) return failure_text(log + "\n" + reason);
    return failure_text(reason);
  };
  // A source written to while the passes read it gave frames of two videos, or too few.
  if (options.source && options.source->changed()) co_return std::unexpected(kSourceChanged);
  // Frames that stop well before a selection the header promised are a failure, unless the
  // picture ends there cleanly (a video whose sound lasts longer).
  if (source && !source->duration_unknown && start + length <= source->duration + 0.05) {
    const double frame = 1.0 / render_fps(options.fps);
    const auto played = played_duration(destination->partial(), options.format);
    if (played && *played + std::max(0.5, 3 * frame) < length) {
      const double stopped = start + *played;
      const bool cut = co_await picture_cut_short(app, options.input, stopped, stop);
      if (running->cancelled() || stop.stop_requested()) co_return std::unexpected(kCancelled);
      if (cut)
        co_return std::unexpected(
            fmt::format(fmt::runtime(kSourceEndsEarly), french_seconds(stopped),
                        french_seconds(source->duration), french_seconds(stopped)));
    }
  }
  if (bounds) {
    auto written = destination->finished_size(options.format);
    if (!written) co_return std::unexpected(failed(written.error()));
    if (*written > bounds->max_bytes)
      co_return RenderedExport{*written, true, running->damaged_source()};
  }
  report(1);
  // A cancel that comes before the rename wins, even once the file is whole.
  const std::function<bool()> cancelled = [&] {
    return running->cancelled() || stop.stop_requested();
  };
  auto size = destination->install(options.format, cancelled);
  if (!size && cancelled()) co_return std::unexpected(kCancelled);
  if (!size) co_return std::unexpected(failed(size.error()));
  co_return RenderedExport{*size, false, running->damaged_source()};
}

void to_json(Json& json, const RenderedExport& rendered) {
  if (rendered.damaged_source)
    json = {{"bytes", rendered.bytes}, {"damagedSource", true}};
  else
    json = rendered.bytes;
}

}  // namespace zelvo::core

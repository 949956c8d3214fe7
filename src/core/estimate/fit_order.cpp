/*
 * Finds out which setting saves the most bytes for the least visible loss. A short sample is
 * rendered once with the user's settings and once for each lowered setting, and ffmpeg's ssim
 * filter compares each result with the source. The measures run as separate tasks, each handing
 * its result back through a queue of its own. The differences from the user's own sample become
 * costs, and sorting these gives the order for a FitPath.
 */
#include "core/estimate/fit_order.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/context/render_queue.hpp"
#include "core/context/time_bounds.hpp"
#include "core/estimate/gif_engine_sample.hpp"
#include "core/ffmpeg/ffmpeg_path.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/messages.hpp"
#include "core/options/render_settings.hpp"
#include "core/preview/render_clip.hpp"
#include "core/probe/render_work.hpp"
#include "core/process/event_queue.hpp"
#include "core/process/temp_files.hpp"

namespace zelvo::core {
namespace {

// How far each setting is lowered for its measure, in predicted ln(size): about a third less.
constexpr double kProbeDrop = 0.4;
// The sample the settings are measured on, in the middle of the selection.
constexpr double kMeasureSeconds = 1.0;

// The size of one rendered sample and its likeness to the source, where an SSIM of 1 means
// identical.
struct Measured {
  std::uint64_t bytes = 0;
  double ssim = 0;
};
using MeasureResult = std::expected<Measured, std::string>;

// The sample rendered with `options` into `file`, then compared with the source at the user's
// width and frame rate: the candidate is brought to the reference's size and rate, frame for
// frame, and both compared in RGB.
asio::awaitable<MeasureResult> measure(const AppContext& app, const ExportOptions& user,
                                       const ExportOptions& options, double start, double length,
                                       std::filesystem::path file, std::stop_token stop) {
  std::uint64_t bytes = 0;
  // Both branches must leave the sample in `file`, because the comparison below reads it from
  // there.
  if (options.format == OutputFormat::gif && options.gif_engine == GifEngine::imagequant) {
    auto size = co_await gif_engine_sample_size(app, options, start, length, false, stop, file);
    if (!size) co_return std::unexpected(size.error());
    bytes = *size;
  } else {
    auto rendered = co_await render_clip(app, options, start, length, false, stop);
    if (!rendered) co_return std::unexpected(rendered.error());
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before ffmpeg opens the file.
    std::ofstream(file, std::ios::binary) << *rendered;
    bytes = rendered->size();
  }

  // Taken only after the sample is rendered, since the render waits for a slot itself. Holding one
  // across it could let the measures fill the queue and wait for each other.
  auto slot = co_await app.renders().acquire(RenderPriority::interactive, stop);
  if (!slot) co_return std::unexpected(kSuperseded);
  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(command.error());
  // The user's rate, not the candidate's: a sample lowered from 20 to 13 fps is brought back to 20
  // by repeating frames, so the lost motion lowers its score. Numbering the frames with setpts=N
  // makes the two inputs pair up by index.
  const auto fps = render_fps(user.fps);
  const std::string frames = fmt::format(",format=rgb24,settb=1/{0},setpts=N", fps);
  const std::string graph = fmt::format(
      "[1:v]fps={0},scale={1}:-2:flags=lanczos{2}[ref];[0:v]fps={0}{2}[c];"
      "[c][ref]scale2ref=flags=bicubic[cs][rs];[cs][rs]ssim",
      fps, render_width(user.width), frames);
  // -ss and -t stand after the first input and so apply to the source alone; the sample already
  // starts at `start`.
  for (std::string argument :
       {std::string("-hide_banner"), std::string("-nostats"), std::string("-i"),
        ffmpeg_file_arg(file.string()), std::string("-ss"), fmt::format("{:.3f}", start),
        std::string("-t"), fmt::format("{:.3f}", length), std::string("-i"),
        ffmpeg_file_arg(options.input), std::string("-an"), std::string("-filter_complex"), graph,
        std::string("-f"), std::string("null"), std::string("-")})
    add_arg(*command, std::move(argument));
  command->stop = stop;
  // It decodes what the sample decoded, and the sample once more.
  const auto limit = app.time_bounds().for_work(render_work(nullptr, user, start, length));
  auto run = co_await run_to_completion(std::move(*command), limit);
  // Checked before the result of the run, so that a run ended by the stop is reported as
  // superseded and not as a failure.
  if (stop.stop_requested()) co_return std::unexpected(kSuperseded);
  if (!run) co_return std::unexpected(run.error());
  if (run->timed_out) co_return std::unexpected(std::string(kSourceTimedOut));
  const auto ssim = reported_ssim(run->stderr_bytes);
  if (run->exit_code != 0 || !ssim) co_return std::unexpected(std::string(kClipEncodingFailed));
  co_return Measured{bytes, *ssim};
}

// Starts one measure as its own task, which runs to its end and cleans up after itself.
std::shared_ptr<EventQueue<MeasureResult>> spawn_measure(const AppContext& app,
                                                         const ExportOptions& user,
                                                         ExportOptions options, double start,
                                                         double length, std::stop_token stop) {
  // Owned by both the task and the caller. If the caller returns early on another measure's error,
  // this task can still push its result.
  auto slot = std::make_shared<EventQueue<MeasureResult>>();
  asio::co_spawn(
      app.executor(),
      [&app, user, options = std::move(options), start, length, stop, slot,
       running = app.tasks().start()]() -> asio::awaitable<void> {
        MeasureResult result;
        try {
          auto dir = app.temp_dir().path();
          if (!dir) {
            result = std::unexpected(dir.error());
          } else {
            // Each measure has a numbered file of its own, as several run at once. Its scope ends
            // before the result is pushed.
            TempFile file(*dir / temp_file_name(next_temp_number(), file_suffix_for(user.format)));
            result = co_await measure(app, user, options, start, length, file.path(), stop);
          }
        } catch (const std::exception& e) {
          result = std::unexpected(std::string(e.what()));
        }
        // A failure is pushed too, because the caller is waiting on this queue.
        slot->push(std::move(result));
      },
      asio::detached);
  return slot;
}

}  // namespace

double KnobCost::per_byte() const {
  // Savings of about 1% or less, growth and NaN all count as no saving, which also avoids dividing
  // by almost nothing. Losing 0.02 SSIM for 0.4 saved costs 0.05, and a sample that scores better
  // than the base costs 0.
  if (!(log_bytes_saved > 0.01)) return std::numeric_limits<double>::infinity();
  return std::max(ssim_lost, 0.0) / log_bytes_saved;
}

std::vector<FitKnob> order_by_cost(const ExportOptions& options, std::vector<KnobCost> costs) {
  // Stable, so equal costs, such as two infinite ones, keep the order in which they were passed
  // in.
  std::stable_sort(costs.begin(), costs.end(), [](const KnobCost& a, const KnobCost& b) {
    return a.per_byte() < b.per_byte();
  });
  std::vector<FitKnob> order;
  if (options.format == OutputFormat::gif && options.gif_engine == GifEngine::imagequant)
    order.push_back(FitKnob::quality);
  // A cost given for quality is dropped here: that knob has its fixed place in front, or does not
  // apply.
  for (const auto& cost : costs)
    if (cost.knob != FitKnob::quality) order.push_back(cost.knob);
  return order;  // FitPath adds any knob left out, last
}

std::optional<double> reported_ssim(std::string_view log) {
  static const RE2 all(R"(SSIM .* All:([0-9.]+))");
  re2::StringPiece rest(log.data(), log.size());
  double value = 0;
  // Each match moves `rest` past itself, so the last value wins; without a match the result stays
  // empty.
  std::optional<double> last;
  while (RE2::FindAndConsume(&rest, all, &value)) last = value;
  return last;
}

asio::awaitable<std::expected<std::vector<FitKnob>, std::string>> measured_fit_order(
    const AppContext& app, const ExportOptions& options, std::stop_token stop) {
  const FitPath path(options);
  std::vector<FitKnob> knobs;
  for (FitKnob knob : {FitKnob::colours, FitKnob::frame_rate, FitKnob::width})
    if (path.room(knob) > 0) knobs.push_back(knob);
  // With one knob or none there is nothing to rank, so no sample is rendered.
  if (knobs.size() < 2) co_return order_by_cost(options, {});

  const double d = selection_duration(options);
  // A selection from 10 s to 15 s is sampled from 12 s to 13 s; one shorter than a second is used
  // whole.
  const double length = std::min(kMeasureSeconds, d);
  const double start = options.start + (d - length) / 2;
  auto user = spawn_measure(app, options, options, start, length, stop);
  std::vector<std::shared_ptr<EventQueue<MeasureResult>>> lowered;
  // A knob with a room of only 0.25 is lowered by 0.25, not 0.4. The costs stay comparable because
  // each is divided by the bytes it really saved.
  for (FitKnob knob : knobs)
    lowered.push_back(spawn_measure(app, options,
                                    path.lowered(knob, std::min(kProbeDrop, path.room(knob))),
                                    start, length, stop));
  auto base = co_await user->async_pop(asio::use_awaitable);
  if (!base || !*base) co_return std::unexpected(base ? base->error() : "sample lost");
  std::vector<KnobCost> costs;
  // Popped in the order of `knobs`, whichever measure finishes first, so index i names the same
  // knob in both lists.
  for (std::size_t i = 0; i < knobs.size(); ++i) {
    auto measured = co_await lowered[i]->async_pop(asio::use_awaitable);
    if (!measured || !*measured)
      co_return std::unexpected(measured ? measured->error() : "sample lost");
    // The floor of 1 byte keeps the logarithm finite for an empty sample. Going from 300000 to
    // 200000 bytes saves ln(1.5), about 0.41.
    const double saved = std::log(std::max<double>(static_cast<double>((*base)->bytes), 1.0)) -
                         std::log(std::max<double>(static_cast<double>((**measured).bytes), 1.0));
    costs.push_back({knobs[i], (*base)->ssim - (**measured).ssim, saved});
  }
  co_return order_by_cost(options, std::move(costs));
}

}  // namespace zelvo::core

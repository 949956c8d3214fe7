/*
 * Renders one selection with ffmpeg and repeats the render when its outcome shows that the start
 * was badly placed. render_selection first asks for the source's description, then settles start,
 * duration and plan; its render lambda reads these anew at each call, so a retry only changes them
 * and calls it again. render_runs makes one attempt, as a single run or as a palette run followed
 * by a frame run. A cancel, or an error in place of an outcome, ends the sequence.
 */
#include "core/selection_render.hpp"

#include <functional>
#include <optional>

#include "core/app_context.hpp"
#include "core/conversion_args.hpp"
#include "core/decode_errors.hpp"
#include "core/shown_frame.hpp"
#include "core/source_description.hpp"
#include "core/temp_files.hpp"
#include "core/two_pass_palette.hpp"

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;

bool found_no_frame_in(const RunOutcome& outcome, const fs::path& destination) {
  std::error_code error;
  const auto size = fs::file_size(destination, error);
  return found_no_frame(outcome.exit_code, error ? std::nullopt : std::optional(std::size_t(size)));
}

// The plan is a copy, so the palette fields set here do not leak into the caller's next attempt.
asio::awaitable<std::expected<RunOutcome, std::string>> render_runs(
    const AppContext& app, ExportRuns& runs, const std::function<void(double)>& report,
    const ExportOptions& options, const fs::path& destination, double start, double duration,
    ConversionPlan plan, bool two_runs) {
  if (!two_runs)
    co_return co_await runs.run(
        build_conversion_args(options, destination.string(), start, duration, plan), duration,
        report);

  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(dir.error());
  TempFile palette(*dir / temp_file_name(next_temp_number(), "-palette.png"));
  auto first = co_await render_palette(runs, options, palette.path(), start, duration, plan,
                                       [&](double r) { report(kPaletteRunShare * r); });
  // Without a finished palette the second run has no input, so this outcome stands for the whole
  // render.
  if (!first || first->cancelled || first->exit_code != 0) co_return first;
  plan.palette_pass = PalettePass::apply_palette;
  plan.palette_file = palette.path().string();
  // With a share of 0.4, the palette run covers 0 to 0.4, and the second run at its half reports
  // 0.4 + 0.6 × 0.5 = 0.7.
  auto second = co_await runs.run(
      build_conversion_args(options, destination.string(), start, duration, plan), duration,
      [&](double r) { report(kPaletteRunShare + (1 - kPaletteRunShare) * r); });
  // The caller decides on a retry from one outcome, so errors met only in the palette run must be
  // carried over.
  if (second) second->decode_errors = second->decode_errors || first->decode_errors;
  co_return second;
}

}  // namespace

asio::awaitable<std::expected<RunOutcome, std::string>> render_selection(
    const AppContext& app, ConversionState& state, std::optional<ConversionState::Export>& running,
    const ExportOptions& options, const fs::path& destination, double duration,
    double progress_from, double progress_span, std::stop_token stop) {
  // Described as a run of the export, so that a cancel meanwhile stops it and the export.
  auto source = co_await describe_source(app, options.input, false, [&](ChildHandle handle) {
    if (running)
      running->attach(std::move(handle));
    else
      running.emplace(state.start_export(std::move(handle)));
  });
  // Tested before the description is used, so that a cancelled probe is not taken for an unknown
  // source.
  if ((running && !running->detach()) || stop.stop_requested()) {
    RunOutcome cancelled;
    cancelled.cancelled = true;
    co_return cancelled;
  }
  // A failed description does not fail the export: known stays null and the plan keeps its
  // defaults.
  const VideoDescription* known = source ? &*source : nullptr;
  ConversionPlan plan;
  if (known) plan.square_pixels = known->square_pixels;

  double start = options.start;
  // Moves the start only backwards and leaves the end in place: start 10 with duration 2 and a
  // shown frame at 9.5 becomes start 9.5 with duration 2.5. False means nothing changed, so a
  // retry would be pointless.
  auto move_start_to = [&](std::optional<double> shown) {
    if (!shown || !(*shown < start)) return false;
    duration += start - *shown;
    start = *shown;
    plan.keep_last_frame = true;
    return true;
  };
  if (known && is_sparse(*known))
    move_start_to(co_await shown_frame_start(app, options.input, start));

  ExportRuns runs(app, state, running, stop);
  const std::function<void(double)> report = [&app, progress_from, progress_span](double ratio) {
    app.events().send("export-progress", {{"ratio", progress_from + ratio * progress_span}});
  };
  auto render = [&]() {
    return render_runs(app, runs, report, options, destination, start, duration, plan,
                       renders_in_two_runs(options, known, duration));
  };
  auto outcome = co_await render();
  if (!outcome || outcome->cancelled) co_return outcome;

  if (found_no_frame_in(*outcome, destination) &&
      move_start_to(co_await shown_frame_start(app, options.input, start))) {
    outcome = co_await render();
    if (!outcome || outcome->cancelled) co_return outcome;
  }
  // Each lead replaces the one before until a render has no decode errors; if none does, the last
  // outcome is returned.
  for (double lead : decode_leads(start, outcome->decode_errors)) {
    plan.decode_lead = lead;
    outcome = co_await render();
    if (!outcome || outcome->cancelled || !outcome->decode_errors) break;
  }
  co_return outcome;
}

}  // namespace zelvo::core

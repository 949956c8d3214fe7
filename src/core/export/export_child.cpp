/*
 * Runs the ffmpeg processes of an export and turns the way each one ended into a log or a failure.
 * run_export_render builds the arguments and hands them to run_export_child, which waits for a
 * queue slot, spawns the child and reads its events until they run out. Those events feed the
 * progress callback, the error tail and the damage flag. The flag travels in both outcomes,
 * success and failure, so that run_export_render can decide on a second run with another plan.
 */
#include "core/export/export_child.hpp"

#include <algorithm>
#include <optional>

#include <asio/use_awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/context/render_queue.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_animation.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/probe/decode_findings.hpp"
#include "core/probe/shown_frame.hpp"
#include "core/render/conversion_args.hpp"
#include "core/render/decode_lead.hpp"
#include "core/text_trim.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {
namespace {

// Told by the disk, not by ffmpeg's words: the file system `output` lies on is (all but) full.
bool out_of_room(const std::filesystem::path& output) {
  constexpr std::uintmax_t kAlmostNothing = 256 << 10;
  // With an error code the query doesn't throw; if it fails, as for a bare file name whose parent
  // path is empty, the answer is false.
  std::error_code error;
  const auto space = std::filesystem::space(output.parent_path(), error);
  return !error && space.available < kAlmostNothing;
}

}  // namespace

// The output must stay the last argument: run_export_child takes args.back() as the file being
// written.
std::vector<std::string> with_progress(std::vector<std::string> args) {
  insert_before_output(args, "-progress", "pipe:1");
  return args;
}

asio::awaitable<std::expected<ExportChildLog, ExportFailure>> run_export_child(
    const AppContext& app, ConversionState::Export& run, std::vector<std::string> args,
    double duration, std::function<void(double)> on_progress, std::stop_token stop, bool frame_log,
    RenderWeight weight, UniqueFd stdin_from, UniqueFd stdout_to) {
  // Held until this coroutine ends, so a second run by run_export_render has to queue again.
  auto slot = co_await app.renders().acquire(RenderPriority::export_render, stop, weight);
  if (!slot) co_return std::unexpected(ExportFailure{kCancelled, true});
  // Read before the loop below moves the arguments away.
  const std::filesystem::path output = args.empty() ? std::string() : args.back();
  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(ExportFailure{command.error()});
  command->stop = stop;
  command->stdin_from = std::move(stdin_from);
  command->stdout_to = std::move(stdout_to);
  for (auto& argument : args) add_arg(*command, std::move(argument));

  auto child = run.spawn(std::move(*command));
  // Asked before the spawn error is used, so that a cancel is answered as a cancel and not as a
  // failed conversion.
  if (!child && stop.stop_requested()) co_return std::unexpected(ExportFailure{kCancelled, true});
  if (!child) co_return std::unexpected(ExportFailure{child.error()});
  if (child->out_of_time) co_return std::unexpected(ExportFailure{kExportTimedOut});
  if (!child->events) co_return std::unexpected(ExportFailure{kCancelled, true});
  const auto ticket = child->ticket;

  StderrTail tail;
  bool damaged = false;
  std::optional<int> exit_code;
  bool timed_out = false;
  double logged = 0;
  std::optional<double> first_frame_time;
  // Finished leaves only the switch, not the loop: events still queued behind it are read too.
  while (auto event = co_await child->events->async_pop(asio::use_awaitable)) {
    switch (event->kind) {
      case ChildEvent::Kind::StdoutLine:
        if (frame_log) break;
        if (auto ratio = progress_ratio(event->data, duration)) on_progress(*ratio);
        break;
      case ChildEvent::Kind::StderrLine:
        // Frame lines skip the tail, which keeps a limited number of lines and would otherwise
        // lose the error among them.
        if (auto time = frame_log ? frame_log_time(event->data) : std::nullopt) {
          if (!first_frame_time) first_frame_time = time;
          // One line per frame: far more than a bar needs.
          const double ratio = std::clamp(*time / duration, 0.0, 1.0);
          // With 0.25 last reported of a 10 s duration, a frame at 2.55 s is passed over and one
          // at 2.7 s reports 0.27.
          if (ratio >= logged + 0.01) on_progress(logged = ratio);
          break;
        }
        if (!damaged) damaged = reports_damaged_decode(event->data);
        tail.add(event->data);
        break;
      case ChildEvent::Kind::ReadError:
        break;
      case ChildEvent::Kind::Finished:
        exit_code = event->exit_code;
        timed_out = event->timed_out;
        break;
    }
  }

  // detach comes first so that it runs even after a stop. A cancel wins over the exit code, even
  // one of 0.
  if (!run.detach(ticket) || stop.stop_requested())
    co_return std::unexpected(ExportFailure{kCancelled, true});
  if (timed_out) co_return std::unexpected(ExportFailure{kExportTimedOut});
  // If no Finished event came, exit_code is empty, which differs from 0 and so counts as a
  // failure.
  std::string log = tail.joined();
  // ffmpeg 5.1 exits 0 when the trailer or the closing flush hit a full disk.
  if (exit_code != 0 || log.find("Error writing trailer") != std::string::npos ||
      log.find("Error closing file") != std::string::npos) {
    auto failure = conversion_failure(log);
    // Kept on the failure as well, since a run that failed on damaged pictures may still succeed
    // with another plan.
    failure.damaged_decode = damaged;
    failure.write_error = out_of_room(output);
    co_return std::unexpected(std::move(failure));
  }
  co_return ExportChildLog{std::move(log), damaged, first_frame_time};
}

asio::awaitable<std::expected<std::string, ExportFailure>> run_export_render(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    const std::filesystem::path& output, double start, double duration, RenderPart part,
    double progress_duration, std::function<void(double)> on_progress, std::stop_token stop,
    bool frame_expected) {
  const bool palette_pass = part.is<RenderPart::PaletteImage>();
  // A source whose checks already found the lead its renders need starts with it.
  const bool reads_source = part.frame_files.empty() && !part.frames_from_stdin;
  // The larger lead wins, so a known finding never shortens the one the caller set. Frames from
  // files or standard input don't come from decoding the source here, so it doesn't apply to them.
  if (const auto known = known_decode_finding(options.input); known && reads_source)
    part.decode_lead = std::max(part.decode_lead, known->decode_lead);
  auto args = with_progress(build_conversion_args(options, output.string(), start, duration, part));
  auto done = co_await run_export_child(app, run, std::move(args), progress_duration, on_progress,
                                        stop, palette_pass);
  const bool cancelled = !done && done.error().cancelled;
  // The output is examined for a missing frame only when the caller expects one and the run wasn't
  // cancelled.
  const bool damaged =
      reports_damage(done) || (frame_expected && !cancelled && holds_no_frame_at(output));
  if (damaged && !cancelled) {
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    std::function<void()> noted = [&run] { run.note_damaged_source(); };
    // Without a new plan the first outcome stands, be it a success or a failure.
    if (auto again = co_await plan_after_damage(app, options, start, duration, part, stop, noted)) {
      args =
          with_progress(build_conversion_args(options, output.string(), start, duration, *again));
      // This outcome replaces the first even if it fails, and isn't checked for damage again, so
      // there are at most two runs.
      done = co_await run_export_child(app, run, std::move(args), progress_duration, on_progress,
                                       stop, palette_pass);
    }
  }
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(done->tail);
}

// The flags keep their false defaults; run_export_child sets them afterwards.
ExportFailure conversion_failure(std::string_view detail) {
  // Appended, not added up: GCC 12 warns wrongly on a chain of string additions.
  std::string text = kConversionFailed;
  text += detail;
  return ExportFailure{std::move(text)};
}

}  // namespace zelvo::core

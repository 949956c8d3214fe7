/*
 * Runs the successive ffmpeg processes of one export under a single registration in
 * ConversionState. Each run builds its command, spawns it, attaches the child to that
 * registration, drains its events into a RunOutcome and detaches. A non-zero exit is not an error
 * here: the outcome carries the exit code and log tail for the caller to judge, and the error
 * branch is left for a command that could not be built or started.
 */
#include "core/export_runs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <asio/use_awaitable.hpp>

#include "core/app_context.hpp"
#include "core/conversion_args.hpp"
#include "core/conversion_state.hpp"
#include "core/decode_errors.hpp"
#include "core/export_animation.hpp"
#include "core/ffmpeg_runner.hpp"
#include "core/text_trim.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {
namespace {

// A palette run logs the time of the frames passing by (showinfo), its only sign of
// progress before the palette is done.
std::optional<double> logged_frame_ratio(std::string_view line, double duration) {
  if (line.find("Parsed_showinfo") == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kKey = "pts_time:";
  const auto at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  // Parsing stops at the first character that is not part of the number, so the other fields of
  // the line do no harm: "pts_time:2.5" followed by more text gives 0.25 for a duration of 10.
  const char* first = line.data() + at + kKey.size();
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(first, line.data() + line.size(), seconds);
  if (ec != std::errc() || !std::isfinite(seconds)) return std::nullopt;
  return std::clamp(seconds / duration, 0.0, 1.0);
}

}  // namespace

// on_ratio is held by reference across suspensions, so the caller must keep the function alive
// until the run completes.
asio::awaitable<std::expected<RunOutcome, std::string>> ExportRuns::run(
    std::vector<std::string> args, double duration, const std::function<void(double)>& on_ratio,
    ProgressSource source) {
  const bool from_log = source == ProgressSource::frame_log;
  auto command = ffmpeg_command(app_);
  if (!command) co_return std::unexpected(command.error());
  insert_before_output(args, "-progress", "pipe:1");
  for (auto& argument : args) add_arg(*command, std::move(argument));
  command->stop = stop_;
  auto child = spawn_streaming(std::move(*command));
  if (!child && !stop_.stop_requested()) co_return std::unexpected(child.error());
  if (!child) {
    RunOutcome cancelled;
    cancelled.cancelled = true;
    co_return cancelled;
  }

  // The first run creates the registration and later ones reuse it. This happens before any event
  // is read, so a cancel can reach the child while its output is being drained.
  if (running_)
    running_->attach(std::move(child->handle));
  else
    running_.emplace(state_.start_export(std::move(child->handle)));

  RunOutcome outcome;
  StderrTail tail;
  while (auto event = co_await child->events->async_pop(asio::use_awaitable)) {
    switch (event->kind) {
      case ChildEvent::Kind::StdoutLine:
        if (auto ratio = progress_ratio(event->data, duration); ratio && !from_log)
          on_ratio(*ratio);
        break;
      case ChildEvent::Kind::StderrLine:
        // Once set, the flag stays set for the rest of the run, and later lines are no longer
        // searched.
        if (!outcome.decode_errors) outcome.decode_errors = reports_decode_errors(event->data);
        if (auto ratio = logged_frame_ratio(event->data, duration); ratio && from_log)
          on_ratio(*ratio);
        tail.add(std::string(trim(decode_utf8_lossy(event->data))));
        break;
      case ChildEvent::Kind::ReadError:
        break;
      case ChildEvent::Kind::Finished:
        outcome.exit_code = event->exit_code;
        break;
    }
  }
  outcome.error_tail = tail.joined();
  // detach stands first so that the child is detached even when stop was requested.
  outcome.cancelled = !running_->detach() || stop_.stop_requested();
  co_return outcome;
}

}  // namespace zelvo::core

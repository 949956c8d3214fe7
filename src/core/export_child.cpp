/*
 * Runs a single ffmpeg process for an export and turns its event stream into either the tail of
 * its error log or an ExportFailure. The order is fixed: take a slot, build the command, spawn
 * through the export's registration, drain the events until the queue ends, detach, and only then
 * judge the result.
 */
#include "core/export_child.hpp"

#include <algorithm>
#include <optional>

#include <asio/use_awaitable.hpp>

#include "core/app_context.hpp"
#include "core/conversion_args.hpp"
#include "core/conversion_state.hpp"
#include "core/export_animation.hpp"
#include "core/ffmpeg_runner.hpp"
#include "core/render_queue.hpp"
#include "core/text_trim.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {

asio::awaitable<std::expected<std::string, ExportFailure>> run_export_child(
    const AppContext& app, ConversionState::Export& run, std::vector<std::string> args,
    double duration, std::function<void(double)> on_progress, std::stop_token stop, bool frame_log,
    RenderWeight weight) {
  auto slot = co_await app.renders().acquire(RenderPriority::export_render, stop, weight);
  if (!slot) co_return std::unexpected(ExportFailure{kCancelled, true});
  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(ExportFailure{command.error()});
  command->stop = stop;
  for (auto& argument : args) add_arg(*command, std::move(argument));

  auto child = run.spawn(std::move(*command));
  // A spawn that fails once stop was requested is reported as a cancel, not as a launch error.
  if (!child && stop.stop_requested()) co_return std::unexpected(ExportFailure{kCancelled, true});
  if (!child) co_return std::unexpected(ExportFailure{child.error()});
  if (!child->events) co_return std::unexpected(ExportFailure{kCancelled, true});
  const auto ticket = child->ticket;

  StderrTail tail;
  std::optional<int> exit_code;
  double logged = 0;
  while (auto event = co_await child->events->async_pop(asio::use_awaitable)) {
    switch (event->kind) {
      case ChildEvent::Kind::StdoutLine:
        if (frame_log) break;
        if (auto ratio = progress_ratio(event->data, duration)) on_progress(*ratio);
        break;
      case ChildEvent::Kind::StderrLine:
        // Frame-time lines leave the switch here, so they cannot push real error messages out of
        // the short tail. Without frame_log every error line goes to the tail.
        if (auto time = frame_log ? frame_log_time(event->data) : std::nullopt) {
          // One line per frame: far more than a bar needs.
          const double ratio = std::clamp(*time / duration, 0.0, 1.0);
          // With a duration of 10 and 15 frames a second, the frame at 0.067 s (0.0067) is skipped
          // and the one at 0.133 s (0.0133) is reported; the next report then needs at least
          // 0.0233.
          if (ratio >= logged + 0.01) on_progress(logged = ratio);
          break;
        }
        tail.add(std::string(trim(decode_utf8_lossy(event->data))));
        break;
      case ChildEvent::Kind::ReadError:
        break;
      case ChildEvent::Kind::Finished:
        exit_code = event->exit_code;
        break;
    }
  }

  // detach comes first in the condition so that it runs even when stop was already requested; its
  // false result counts as a cancel too.
  if (!run.detach(ticket) || stop.stop_requested())
    co_return std::unexpected(ExportFailure{kCancelled, true});
  std::string log = tail.joined();
  // ffmpeg 5.1 exits 0 when the trailer or the closing flush hit a full disk.
  if (exit_code != 0 || log.find("Error writing trailer") != std::string::npos ||
      log.find("Error closing file") != std::string::npos)
    co_return std::unexpected(ExportFailure{kConversionFailed + log});
  co_return log;
}

}  // namespace zelvo::core

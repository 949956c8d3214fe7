#include "core/export_runs.hpp"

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

ExportRuns::~ExportRuns() {
  if (holding_) state_.take();
}

asio::awaitable<std::expected<RunOutcome, std::string>> ExportRuns::run(
    std::vector<std::string> args, double duration, const std::function<void(double)>& on_ratio) {
  auto command = ffmpeg_command(app_);
  if (!command) co_return std::unexpected(command.error());
  insert_before_output(args, "-progress", "pipe:1");
  for (auto& argument : args) add_arg(*command, std::move(argument));
  auto child = spawn_streaming(std::move(*command));
  if (!child) co_return std::unexpected(child.error());

  if (holding_) {
    if (!state_.exchange(std::move(child->handle))) {
      // A cancel took the previous run's handle: this one goes the same way.
      (void)state_.cancel();
      holding_ = false;
      RunOutcome cancelled;
      cancelled.cancelled = true;
      co_return cancelled;
    }
  } else {
    state_.store(std::move(child->handle));
    holding_ = true;
  }

  RunOutcome outcome;
  StderrTail tail;
  while (auto event = co_await child->events->async_pop(asio::use_awaitable)) {
    switch (event->kind) {
      case ChildEvent::Kind::StdoutLine:
        if (auto ratio = progress_ratio(event->data, duration)) on_ratio(*ratio);
        break;
      case ChildEvent::Kind::StderrLine:
        if (!outcome.decode_errors) outcome.decode_errors = reports_decode_errors(event->data);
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
  if (outcome.exit_code != 0) outcome.cancelled = !finish();
  co_return outcome;
}

bool ExportRuns::finish() {
  if (!holding_) return true;
  holding_ = false;
  return state_.take().has_value();
}

}  // namespace zelvo::core

#include "core/export_child.hpp"

#include <optional>

#include <asio/use_awaitable.hpp>

#include "core/app_context.hpp"
#include "core/conversion_state.hpp"
#include "core/export_animation.hpp"
#include "core/ffmpeg_runner.hpp"
#include "core/text_trim.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {

asio::awaitable<std::expected<void, ExportFailure>> run_export_child(
    const AppContext& app, ConversionState::Export& run, std::vector<std::string> args,
    double duration, std::function<void(double)> on_progress) {
  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(ExportFailure{command.error()});
  for (auto& argument : args) add_arg(*command, std::move(argument));

  auto child = spawn_streaming(std::move(*command));
  if (!child) co_return std::unexpected(ExportFailure{child.error()});
  const auto ticket = run.attach(std::move(child->handle));

  StderrTail tail;
  std::optional<int> exit_code;
  while (auto event = co_await child->events->async_pop(asio::use_awaitable)) {
    switch (event->kind) {
      case ChildEvent::Kind::StdoutLine:
        if (auto ratio = progress_ratio(event->data, duration)) on_progress(*ratio);
        break;
      case ChildEvent::Kind::StderrLine:
        tail.add(std::string(trim(decode_utf8_lossy(event->data))));
        break;
      case ChildEvent::Kind::ReadError:
        break;
      case ChildEvent::Kind::Finished:
        exit_code = event->exit_code;
        break;
    }
  }

  if (!run.detach(ticket)) co_return std::unexpected(ExportFailure{kCancelled, true});
  if (exit_code != 0) co_return std::unexpected(ExportFailure{kConversionFailed + tail.joined()});
  co_return std::expected<void, ExportFailure>{};
}

}  // namespace zelvo::core

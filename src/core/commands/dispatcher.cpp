#include "core/commands/dispatcher.hpp"
#include <exception>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include "compat/move_only_function.hpp"
#include "core/commands/pinned_source.hpp"
#include "core/commands/request_args.hpp"
#include "core/context/app_context.hpp"
#include "core/estimate/fitted_export.hpp"
#include "core/estimate/size_estimate.hpp"
#include "core/estimate/size_fit.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_animation.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/messages.hpp"
#include "core/preview/render_clip.hpp"
#include "core/probe/video_probe.hpp"
#include "core/process/temp_files.hpp"

namespace zelvo::core {

namespace {

std::size_t pool_size(std::size_t requested) {
  if (requested > 0) return requested;
  // Awaiting ffmpeg holds no thread, so a few threads serve any number of commands.
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

template <typename T>
Answer to_answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Json(std::move(*result));
}

// The answer of a command that read `source`: a success only if the file stayed as it was
// opened, and every text with the user's path rather than the private name ffmpeg read.
template <typename T>
Answer to_answer(std::expected<T, std::string> result, const SourceFile& source) {
  // A file written to while it was read explains whatever ffmpeg then made of it.
  if ((result || result.error() != kCancelled) && source.changed())
    return std::unexpected(kSourceChanged);
  if (!result) return std::unexpected(with_source_path(std::move(result.error()), source));
  return Json(std::move(*result));
}

}  // namespace

struct Dispatcher::Impl {
  Impl(DispatcherConfig config, EventSink& events)
      : pool(pool_size(config.worker_threads)),
        app(config.ffmpeg_dir.empty()
                ? executable_dir()
                : std::expected<std::filesystem::path, std::string>(config.ffmpeg_dir),
            events, pool.get_executor(), config.render_slots, std::move(config.chosen_file)) {}

  asio::thread_pool pool;
  AppContext app;
  ConversionState conversion;

  // Runs `body` as a task and answers exactly once, whatever it does.
  template <typename Body>
  void spawn(Reply reply, Body body) {
    asio::co_spawn(
        pool,
        [reply = std::move(reply), body = std::move(body),
         running = app.tasks().start()]() mutable -> asio::awaitable<void> {
          Answer answer;
          try {
            answer = co_await body();
          } catch (const std::exception& e) {
            answer = std::unexpected(std::string(e.what()));
          } catch (...) {
            answer = std::unexpected(std::string("unexpected failure"));
          }
          reply(std::move(answer));
        },
        asio::detached);
  }
};

Dispatcher::Dispatcher(DispatcherConfig config, EventSink& events)
    : impl_(std::make_unique<Impl>(std::move(config), events)) {}

Dispatcher::~Dispatcher() {
  drain();
  impl_->pool.join();
}

void Dispatcher::drain() {
  impl_->app.tasks().wait_idle();
}

void Dispatcher::stop_commands() {
  impl_->app.children().stop_all();
  drain();
}

void Dispatcher::remove_temporary_files() {
  impl_->app.preview_palettes().clear();
  impl_->app.temp_dir().remove();
}

namespace {

// What a command body gets: its arguments, the application and the export's shared state.
struct CommandCall {
  std::string_view name;
  Json args;
  AppContext& app;
  ConversionState& conversion;
};

// The work of a call that runs on the pool: taken with its stop token on the dispatching
// thread, so that "newer" is the order in which the calls came.
using Task = std::move_only_function<asio::awaitable<Answer>()>;

// A body that answers on the main thread, before `dispatch` returns.
using MainThreadBody = Answer (*)(CommandCall&);
// A body that starts a task on the worker pool.
using PoolBody = Task (*)(CommandCall);

struct Command {
  std::string_view name;
  bool on_main_thread;
  MainThreadBody answer_now = nullptr;  // on_main_thread rows
  PoolBody start_task = nullptr;        // the other rows
};

Answer cancel_conversion(CommandCall& call) {
  // Exports still waiting for a render slot have no ffmpeg yet: they are stopped by token.
  call.app.export_requests().stop_all();
  auto cancelled = call.conversion.cancel();
  if (!cancelled) return std::unexpected(cancelled.error());
  return Json(nullptr);
}

Task probe(CommandCall call) {
  return [call = std::move(call)]() -> asio::awaitable<Answer> {
    auto path = string_arg(call.args, "path", std::string(call.name));
    if (!path) co_return std::unexpected(path.error());
    auto source = open_source(call.app, *path, true);
    if (!source) co_return std::unexpected(source.error());
    co_return to_answer(co_await probe_video(call.app, (*source)->ffmpeg_name()), **source);
  };
}

// The source of a render request opened for the whole command, once its arguments are read.
std::expected<void, std::string> open_input(const CommandCall& call, ExportOptions& options) {
  auto source = open_source(call.app, options.input);
  if (!source) return std::unexpected(source.error());
  options.input = (*source)->ffmpeg_name();
  options.source = std::move(*source);
  return {};
}

// A newer estimate, fit or preview ends the unfinished renders of the earlier ones of its kind.
Task estimate(CommandCall call) {
  auto stop = call.app.estimate_requests().supersede();
  return [call = std::move(call), stop]() -> asio::awaitable<Answer> {
    auto options = options_arg(call.args, std::string(call.name));
    if (!options) co_return std::unexpected(options.error());
    if (auto opened = open_input(call, *options); !opened)
      co_return std::unexpected(opened.error());
    const auto source = options->source;
    co_return to_answer(co_await estimate_output_size(call.app, std::move(*options), stop),
                        *source);
  };
}

Task fit(CommandCall call) {
  auto stop = call.app.fit_requests().supersede();
  return [call = std::move(call), stop]() -> asio::awaitable<Answer> {
    const std::string name(call.name);
    auto options = options_arg(call.args, name);
    if (!options) co_return std::unexpected(options.error());
    auto max_bytes = u64_arg(call.args, "maxBytes", name);
    if (!max_bytes) co_return std::unexpected(max_bytes.error());
    std::optional<std::uint64_t> known;
    if (call.args.is_object() && call.args.contains("estimate")) {
      auto estimate = u64_arg(call.args, "estimate", name);
      if (!estimate) co_return std::unexpected(estimate.error());
      known = *estimate;
    }
    if (auto opened = open_input(call, *options); !opened)
      co_return std::unexpected(opened.error());
    const auto source = options->source;
    co_return to_answer(
        co_await fit_output_size(call.app, std::move(*options), *max_bytes, known, stop), *source);
  };
}

Task preview(CommandCall call) {
  auto stop = call.app.preview_requests().supersede();
  return [call = std::move(call), stop]() -> asio::awaitable<Answer> {
    const std::string name(call.name);
    auto options = options_arg(call.args, name);
    if (!options) co_return std::unexpected(options.error());
    auto time = number_arg(call.args, "time", name);
    if (!time) co_return std::unexpected(time.error());
    if (auto opened = open_input(call, *options); !opened)
      co_return std::unexpected(opened.error());
    const auto source = options->source;
    co_return to_answer(co_await render_preview_frame(call.app, std::move(*options), *time, stop),
                        *source);
  };
}

Task export_file(CommandCall call) {
  auto stop = call.app.export_requests().token();
  const auto number = call.conversion.number_export_call();
  return [call = std::move(call), stop, number]() -> asio::awaitable<Answer> {
    const std::string name(call.name);
    auto options = options_arg(call.args, name);
    if (!options) co_return std::unexpected(options.error());
    // Otherwise the partial file would land in whatever folder the process runs in.
    if (options->output.empty()) co_return std::unexpected(kNoDestination);
    // With a size limit the answer also says which settings the written file has.
    if (call.args.is_object() && call.args.contains("maxBytes")) {
      auto max_bytes = u64_arg(call.args, "maxBytes", name);
      if (!max_bytes) co_return std::unexpected(max_bytes.error());
      if (auto opened = open_input(call, *options); !opened)
        co_return std::unexpected(opened.error());
      const auto source = options->source;
      co_return to_answer(
          co_await export_within_limit(call.app, call.conversion, std::move(*options), *max_bytes,
                                       number, stop),
          *source);
    }
    if (auto opened = open_input(call, *options); !opened)
      co_return std::unexpected(opened.error());
    const auto source = options->source;
    co_return to_answer(
        co_await export_animation(call.app, call.conversion, std::move(*options), number, stop),
        *source);
  };
}

// The page's commands, each name once: {name, runs on the main thread, body}.
constexpr Command kCommands[] = {
    {"probe_video", false, nullptr, probe},
    {"estimate_output_size", false, nullptr, estimate},
    {"fit_output_size", false, nullptr, fit},
    {"render_preview_frame", false, nullptr, preview},
    {"export_animation", false, nullptr, export_file},
    {"cancel_conversion", true, cancel_conversion, nullptr},
};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

void Dispatcher::dispatch(const std::string& name, Json args, Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    reply(std::unexpected("Command " + name + " not found"));
    return;
  }
  CommandCall call{command->name, std::move(args), impl_->app, impl_->conversion};
  if (command->on_main_thread) {
    reply(command->answer_now(call));
    return;
  }
  impl_->spawn(std::move(reply), command->start_task(std::move(call)));
}

}  // namespace zelvo::core

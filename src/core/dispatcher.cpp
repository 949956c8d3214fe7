/*
 * Turns a named command with JSON arguments into a reply. Commands that do real work run as
 * coroutines on a thread pool, while a cancel and an unknown name are answered at once on the
 * calling thread. Those tasks hold references into the shared Impl, so it has to outlive them, and
 * the destructor waits for them before it joins the pool. Errors travel as strings in the Answer,
 * whether they come from parsing, from the work itself or from an exception.
 */
#include "core/dispatcher.hpp"
#include <exception>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include "core/app_context.hpp"
#include "core/conversion_state.hpp"
#include "core/export_animation.hpp"
#include "core/ffmpeg_runner.hpp"
#include "core/fitted_export.hpp"
#include "core/process/temp_files.hpp"
#include "core/render_clip.hpp"
#include "core/request_args.hpp"
#include "core/size_estimate.hpp"
#include "core/size_fit.hpp"
#include "core/video_probe.hpp"

namespace zelvo::core {

namespace {

std::size_t pool_size(std::size_t requested) {
  // hardware_concurrency() may return 0 when the count is unknown; the maximum then still gives 4
  // threads, while 16 cores give 16.
  if (requested > 0) return requested;
  // Awaiting ffmpeg holds no thread, so a few threads serve any number of commands.
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

template <typename T>
Answer to_answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Json(std::move(*result));
}

}  // namespace

// The pool is declared before the app because the app's constructor takes the pool's executor.
// Members are destroyed in reverse, so the app and the conversion state go before the pool: no
// task may still be running by then.
struct Dispatcher::Impl {
  Impl(DispatcherConfig config, EventSink& events)
      : pool(pool_size(config.worker_threads)),
        app(config.ffmpeg_dir.empty()
                ? executable_dir()
                : std::expected<std::filesystem::path, std::string>(config.ffmpeg_dir),
            events, pool.get_executor(), config.render_slots) {}

  asio::thread_pool pool;
  AppContext app;
  ConversionState conversion;

  // Runs `body` as a task and answers exactly once, whatever it does.
  template <typename Body>
  void spawn(Reply reply, Body body) {
    // The handle from tasks().start() is taken on the dispatching thread, before the task first
    // runs, and lives in the task's closure. A drain() right after dispatch() therefore already
    // waits for this command.
    asio::co_spawn(
        pool,
        [reply = std::move(reply), body = std::move(body),
         running = app.tasks().start()]() mutable -> asio::awaitable<void> {
          Answer answer;
          try {
            // The captures of a coroutine lambda live in the lambda object, not in its frame.
            // `body` is kept in the outer closure so that they stay valid while it is suspended.
            answer = co_await body();
          } catch (const std::exception& e) {
            answer = std::unexpected(std::string(e.what()));
          } catch (...) {
            answer = std::unexpected(std::string("unexpected failure"));
          }
          // Outside the try block, so a reply that throws is not followed by a second one from the
          // handlers.
          reply(std::move(answer));
        },
        asio::detached);
  }
};

Dispatcher::Dispatcher(DispatcherConfig config, EventSink& events)
    : impl_(std::make_unique<Impl>(std::move(config), events)) {}

Dispatcher::~Dispatcher() {
  // Waits for the commands without stopping them; a caller that wants a quick end calls
  // stop_commands() first.
  drain();
  impl_->pool.join();
}

void Dispatcher::drain() {
  impl_->app.tasks().wait_idle();
}

void Dispatcher::stop_commands() {
  // The children are stopped before the wait, otherwise drain() would last as long as their
  // remaining work.
  impl_->app.children().stop_all();
  drain();
}

void Dispatcher::remove_temporary_files() {
  impl_->app.temp_dir().remove();
}

// `args` is taken by value and moved into the task, which goes on after this call has returned.
void Dispatcher::dispatch(const std::string& name, Json args, Reply reply) {
  auto& app = impl_->app;
  if (name == "cancel_conversion") {
    // Exports still waiting for a render slot have no ffmpeg yet: they are stopped by token.
    app.export_requests().stop_all();
    auto cancelled = impl_->conversion.cancel();
    if (cancelled)
      reply(Json(nullptr));
    else
      reply(std::unexpected(cancelled.error()));
    return;
  }
  if (name == "probe_video") {
    impl_->spawn(std::move(reply), [&app, args = std::move(args)]() -> asio::awaitable<Answer> {
      auto path = string_arg(args, "path", "probe_video");
      if (!path) co_return std::unexpected(path.error());
      co_return to_answer(co_await probe_video(app, *path));
    });
    return;
  }
  // A newer estimate, fit or preview ends the unfinished renders of the earlier ones of its kind,
  // here on the dispatching thread, so "newer" is the order in which the requests came.
  if (name == "estimate_output_size") {
    // Comes before the arguments are parsed, so a malformed request also ends the earlier
    // estimate.
    auto stop = app.estimate_requests().supersede();
    impl_->spawn(
        std::move(reply), [&app, args = std::move(args), stop]() -> asio::awaitable<Answer> {
          auto options = options_arg(args, "estimate_output_size");
          if (!options) co_return std::unexpected(options.error());
          co_return to_answer(co_await estimate_output_size(app, std::move(*options), stop));
        });
    return;
  }
  if (name == "fit_output_size") {
    auto stop = app.fit_requests().supersede();
    impl_->spawn(std::move(reply),
                 [&app, args = std::move(args), stop]() -> asio::awaitable<Answer> {
                   auto options = options_arg(args, "fit_output_size");
                   if (!options) co_return std::unexpected(options.error());
                   auto max_bytes = u64_arg(args, "maxBytes", "fit_output_size");
                   if (!max_bytes) co_return std::unexpected(max_bytes.error());
                   std::optional<std::uint64_t> known;
                   // The estimate is optional, but one that is present and cannot be read fails
                   // the command instead of being ignored.
                   if (args.is_object() && args.contains("estimate")) {
                     auto estimate = u64_arg(args, "estimate", "fit_output_size");
                     if (!estimate) co_return std::unexpected(estimate.error());
                     known = *estimate;
                   }
                   co_return to_answer(
                       co_await fit_output_size(app, std::move(*options), *max_bytes, known, stop));
                 });
    return;
  }
  if (name == "render_preview_frame") {
    auto stop = app.preview_requests().supersede();
    impl_->spawn(
        std::move(reply), [&app, args = std::move(args), stop]() -> asio::awaitable<Answer> {
          auto options = options_arg(args, "render_preview_frame");
          if (!options) co_return std::unexpected(options.error());
          auto time = number_arg(args, "time", "render_preview_frame");
          if (!time) co_return std::unexpected(time.error());
          co_return to_answer(co_await render_preview_frame(app, std::move(*options), *time, stop));
        });
    return;
  }
  if (name == "export_animation") {
    auto& state = impl_->conversion;
    // Takes the current token rather than superseding: a second export does not stop the first,
    // only cancel_conversion does.
    auto stop = app.export_requests().token();
    impl_->spawn(
        std::move(reply),
        [&app, &state, args = std::move(args), stop]() -> asio::awaitable<Answer> {
          auto options = options_arg(args, "export_animation");
          if (!options) co_return std::unexpected(options.error());
          // With a size limit the answer also says which settings the written file has.
          if (args.is_object() && args.contains("maxBytes")) {
            auto max_bytes = u64_arg(args, "maxBytes", "export_animation");
            if (!max_bytes) co_return std::unexpected(max_bytes.error());
            co_return to_answer(
                co_await export_within_limit(app, state, std::move(*options), *max_bytes, stop));
          }
          co_return to_answer(co_await export_animation(app, state, std::move(*options), stop));
        });
    return;
  }
  reply(std::unexpected("Command " + name + " not found"));
}

}  // namespace zelvo::core

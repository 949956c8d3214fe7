#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "core/dispatcher.hpp"
#include "core/event_sink.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace zelvo::app {
namespace {

// Events leave the core on any thread; the page is only touched on the main thread.
class PageEvents final : public core::EventSink {
 public:
  void attach(shell::Shell& shell) { shell_ = &shell; }
  void send(const std::string& name, const nlohmann::ordered_json& payload) override {
    shell::invoke_on_main_thread([this, name, payload] {
      if (shell_ != nullptr) shell_->emit(name, payload);
    });
  }

 private:
  shell::Shell* shell_ = nullptr;  // set before the loop runs, read on the main thread only
};

int fail(const std::string& description) {
  std::fprintf(stderr, "error while running the application: %s\n", description.c_str());
  return EXIT_FAILURE;
}

int run_application() {
  auto ffmpeg_dir = core::executable_dir();
  if (!ffmpeg_dir) return fail(ffmpeg_dir.error());

  // Both live until the process ends: see the quick exit below.
  auto* events = new PageEvents();
  auto* dispatcher = new core::Dispatcher(core::DispatcherConfig{*ffmpeg_dir, 0}, *events);

  auto created =
      shell::Shell::create([dispatcher](const std::string& name, const nlohmann::ordered_json& args,
                                        shell::CallReply reply) {
        auto shared = std::make_shared<shell::CallReply>(std::move(reply));
        dispatcher->dispatch(name, args, [shared](core::Answer answer) {
          shell::invoke_on_main_thread(
              [shared, answer = std::move(answer)] { shared->answer(answer); });
        });
      });
  if (!created) return fail(created.error());
  std::unique_ptr<shell::Shell> shell = std::move(*created);
  events->attach(*shell);
  const int code = shell->run();

  // The window is gone and nothing is saved. An ffmpeg left running would write on into an
  // export's partial file, so every child goes first and the commands clean up after
  // themselves; then end here rather than unwind the worker pool and WebKit.
  dispatcher->stop_commands();
  dispatcher->remove_temporary_files();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int run() {
  try {
    return run_application();
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("unknown error");
  }
}

}  // namespace zelvo::app

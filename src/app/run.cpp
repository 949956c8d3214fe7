#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/chosen_paths.hpp"
#include "app/launch_paths.hpp"
#include "app/open_file_limit.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/context/event_sink.hpp"
#include "core/process/leftovers.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace zelvo::app {
namespace {

// The core's events, sent on to the shell's page. They leave the core on any thread; the
// page is only touched on the main thread.
class EventsToShell final : public core::EventSink {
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

// The page's commands: refused when they name a file the user did not choose, else run by the
// core. An export's destination is pinned once written, so the page can then show that file.
class Commands {
 public:
  explicit Commands(core::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  void attach(shell::Shell& shell) { chosen_ = &shell.chosen_files(); }

  // Main thread only.
  void handle(const std::string& name, nlohmann::ordered_json args, shell::CallReply reply) {
    if (auto allowed = check_chosen_paths(name, args, *chosen_); !allowed) {
      reply.reject(allowed.error());
      return;
    }
    std::optional<std::string> written;
    if (name == "export_animation") {
      if (const std::string* destination = export_destination(args)) written = *destination;
    }
    std::optional<std::string> probed;
    if (name == "probe_video") {
      if (const std::string* path = probed_path(args)) probed = *path;
    }
    shell::ChosenFiles& chosen = *chosen_;
    dispatcher_.dispatch(
        name, std::move(args),
        [reply = std::move(reply), &chosen, written, probed](core::Answer answer) mutable {
          // Pinned before the answer leaves, so the page can load the file as soon as it hears
          // of it; the reply itself reaches the page on the main thread.
          if (answer && written) chosen.pin(*written);
          // A video that opens is the one the page shows from now on.
          if (answer && probed) chosen.shown(*probed);
          reply.answer(answer);
        });
  }

  // The file a source path named when it was chosen; none for a path chosen as no file, or
  // not chosen. Any thread.
  std::optional<core::FileKey> chosen_file(const std::string& path) const {
    if (chosen_ == nullptr) return std::nullopt;
    auto pinned = chosen_->pinned(path);
    if (!pinned) return std::nullopt;
    return core::FileKey{pinned->device, pinned->inode};
  }

 private:
  core::Dispatcher& dispatcher_;
  shell::ChosenFiles* chosen_ = nullptr;  // set before the loop runs
};

int fail(const std::string& description) {
  std::fprintf(stderr, "error while running the application: %s\n", description.c_str());
  return EXIT_FAILURE;
}

int run_application(std::vector<std::string> paths) {
  raise_open_file_limit();
  auto instance = shell::AppInstance::start();
  if (!instance) return fail(instance.error());
  // A launch while the app runs: that window takes the files, and this process ends here.
  if (!(*instance)->primary()) return (*instance)->hand_over(paths);
  // What earlier runs killed before they could clean up left behind.
  core::remove_leftovers_of_ended_runs();

  // These live until the process ends (see the quick exit below), or are freed in order when
  // the window cannot be made.
  auto events = std::make_unique<EventsToShell>();
  // The dispatcher asks the commands which file a source path named; they exist before its
  // first call.
  auto lookup_target = std::make_shared<Commands*>(nullptr);
  core::DispatcherConfig config;
  config.chosen_file = [lookup_target](const std::string& path) {
    return (*lookup_target)->chosen_file(path);
  };
  auto dispatcher = std::make_unique<core::Dispatcher>(std::move(config), *events);
  auto commands = std::make_unique<Commands>(*dispatcher);
  *lookup_target = commands.get();

  auto created = shell::Shell::create(
      std::move(*instance),
      [commands = commands.get()](const std::string& name, nlohmann::ordered_json args,
                                  shell::CallReply reply) {
        commands->handle(name, std::move(args), std::move(reply));
      });
  if (!created) return fail(created.error());
  // Once the window exists they are never destroyed: worker threads may still reach them.
  EventsToShell* live_events = events.release();
  core::Dispatcher* live_dispatcher = dispatcher.release();
  Commands* live_commands = commands.release();
  std::unique_ptr<shell::Shell> shell = std::move(*created);
  live_events->attach(*shell);
  live_commands->attach(*shell);
  shell->open_on_start(std::move(paths));
  const int code = shell->run();

  // The window is gone and nothing is saved. An ffmpeg left running would write on into an
  // export's partial file, so every child goes first and the commands clean up after
  // themselves; then end here rather than unwind the worker pool and WebKit.
  live_dispatcher->stop_commands();
  live_dispatcher->remove_temporary_files();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int run(int argc, const char* const* argv) {
  try {
    return run_application(launch_paths(argc, argv));
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("unknown error");
  }
}

}  // namespace zelvo::app

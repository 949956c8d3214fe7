/*
 * Runs ffmpeg as a child process and turns its output into a queue of events. ffmpeg_command
 * prepares a run, add_arg extends it, and spawn_streaming starts the child and leaves detached
 * threads behind: a reader for each output that comes to us, a waiter that reaps the child, and a
 * watchdog when a limit is set. They share the process, the queue and a latch through shared
 * pointers, so none of them needs the caller to stay. The waiter pushes Finished last and then
 * closes the queue, which is what ends the loop in run_to_completion.
 */
#include "core/ffmpeg/ffmpeg_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <asio/use_awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/process/child_start.hpp"
#include "core/process/line_cutter.hpp"
#include "core/process/live_children.hpp"
#include "core/process/os_error_text.hpp"
#include "core/process/pipe.hpp"
#include "core/process/platform.hpp"

namespace zelvo::core {
namespace {

// Blocks until end of file, which comes once every write end of the pipe is closed. The cutter is
// kept across reads because a line may span two of them. A read interrupted by a signal is tried
// again; another failure is pushed as ReadError and ends the reading, and an unfinished last line
// is then not reported.
void read_lines(int fd, ChildEvent::Kind kind, ChildEvents& events) {
  LineCutter cutter;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      events.push({ChildEvent::Kind::ReadError, os_error_text(errno), std::nullopt});
      return;
    }
    if (n == 0) break;
    for (auto& line : cutter.feed({buffer, static_cast<std::size_t>(n)}))
      events.push({kind, std::move(line), std::nullopt});
  }
  if (auto last = cutter.finish()) events.push({kind, std::move(*last), std::nullopt});
}

// Kills a child still running when its time is up. Its waiter ends it, after the reap.
class Watchdog {
 public:
  // The thread has its own share of the watchdog and so may outlast the waiter's. Because wait_for
  // tests done_, an end() that came before the wait began is not missed, and the thread leaves
  // without a kill.
  static std::shared_ptr<Watchdog> start(std::shared_ptr<ChildProcess> process,
                                         std::chrono::steady_clock::duration limit) {
    auto dog = std::make_shared<Watchdog>();
    std::thread([dog, process = std::move(process), limit] {
      std::unique_lock lock(dog->mutex_);
      if (dog->ended_.wait_for(lock, limit, [&] { return dog->done_; })) return;
      dog->fired_ = true;
      // Still under the lock, so end() cannot read fired_ before the kill has been attempted.
      process->kill_now();
    }).detach();
    return dog;
  }

  // True when the child died of the watchdog's kill, not of its own accord.
  bool end(const std::optional<int>& exit_code) {
    std::lock_guard lock(mutex_);
    done_ = true;
    ended_.notify_all();
    // A child may exit by itself just as the limit runs out: with fired_ set but an exit code
    // present, this is false.
    return fired_ && !exit_code;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool fired_ = false;
};

}  // namespace

std::expected<std::filesystem::path, std::string> executable_dir() {
  auto exe = running_executable();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_parent_path()) return std::unexpected("current executable path has no parent");
  return exe->parent_path();
}

std::expected<FfmpegCommand, std::string> ffmpeg_command(const AppContext& app) {
  auto dir = app.ffmpeg_dir();
  if (!dir) return std::unexpected(dir.error());
  FfmpegCommand command;
  command.executable = *dir / "ffmpeg";
  // A plain pointer into app, which must therefore outlive the start of this command.
  command.children = &app.children();
  return command;
}

void add_arg(FfmpegCommand& command, std::string argument) {
  command.arguments.push_back(std::move(argument));
}

std::expected<StreamingChild, std::string> spawn_streaming(FfmpegCommand command) {
  // Asked before a pipe or process exists, so a request that is already stopped leaves nothing to
  // undo.
  if (command.stop.stop_requested()) return std::unexpected(os_error_text(ECANCELED));
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  // A stream handed to the child in our place: ours is then not read or written.
  const bool own_stdin = !command.stdin_from, own_stdout = !command.stdout_to;
  const int child_in = own_stdin ? in->read_end.get() : command.stdin_from.get();
  const int child_out = own_stdout ? out->write_end.get() : command.stdout_to.get();

  std::vector<std::string> argv;
  argv.reserve(command.arguments.size() + 1);
  // The program's own path goes first, as argv[0]; the arguments follow in the order they were
  // added.
  argv.push_back(command.executable.string());
  for (auto& argument : command.arguments) argv.push_back(std::move(argument));
  auto start = [&]() -> std::expected<pid_t, std::string> {
    return start_child(argv.front(), argv, {child_in, child_out, err->write_end.get()});
  };
  std::expected<std::shared_ptr<ChildProcess>, std::string> process;
  if (command.children)
    process = command.children->spawn(start);
  else if (auto pid = start())
    process = std::make_shared<ChildProcess>(*pid);
  else
    process = std::unexpected(pid.error());
  if (!process) return std::unexpected(process.error());

  // The child holds its own copies now; ours must go so the readers see EOF, and so that the
  // other end of a stream handed over sees the end of it when this child ends.
  in->read_end.reset();
  out->write_end.reset();
  err->write_end.reset();
  command.stdin_from.reset();
  command.stdout_to.reset();

  auto events = std::make_shared<ChildEvents>();
  // Counts readers: with stdout handed elsewhere there is only the one for stderr, and a count of
  // 2 would block the waiter for ever.
  auto readers_done = std::make_shared<std::latch>(own_stdout ? 2 : 1);

  if (own_stdout) {
    std::thread([fd = std::move(out->read_end), events, readers_done] {
      read_lines(fd.get(), ChildEvent::Kind::StdoutLine, *events);
      readers_done->count_down();
    }).detach();
  }
  std::thread([fd = std::move(err->read_end), events, readers_done] {
    read_lines(fd.get(), ChildEvent::Kind::StderrLine, *events);
    readers_done->count_down();
  }).detach();
  // Kills the child if its request is stopped while it runs (at once if it already was).
  using StopKill = std::stop_callback<std::function<void()>>;
  // A stop_callback can be neither copied nor moved, so it sits behind a pointer that the waiter
  // takes over, which keeps it registered until the waiter is done.
  std::shared_ptr<StopKill> on_stop;
  if (command.stop.stop_possible())
    on_stop =
        std::make_shared<StopKill>(command.stop, [process = *process] { process->kill_now(); });

  std::shared_ptr<Watchdog> watchdog;
  if (command.time_limit) watchdog = Watchdog::start(*process, *command.time_limit);

  std::thread([process = *process, events, readers_done, on_stop = std::move(on_stop),
               watchdog = std::move(watchdog)] {
    process->wait_and_reap();
    // Ended right after the reap and before the wait for the readers, so that time spent emptying
    // the pipes does not count against the limit.
    const bool timed_out = watchdog && watchdog->end(process->exit_code());
    // Lines may still lie in the pipes after the child's death; this wait keeps Finished behind
    // all of them.
    readers_done->wait();
    events->push({ChildEvent::Kind::Finished, {}, process->exit_code(), timed_out});
    events->close();
  }).detach();

  return StreamingChild{std::move(events),
                        ChildHandle(std::move(*process), std::move(in->write_end))};
}

asio::awaitable<std::expected<RunOutput, std::string>> run_to_completion(
    FfmpegCommand command, std::optional<std::chrono::steady_clock::duration> time_limit) {
  // With no limit passed here, one already set in the command stays in force.
  if (time_limit) command.time_limit = time_limit;
  auto child = spawn_streaming(std::move(command));
  if (!child) co_return std::unexpected(child.error());

  RunOutput output;
  // Ends once the queue is closed, after Finished. A read error is passed over: the text gathered
  // so far is kept.
  while (auto event = co_await child->events->async_pop(asio::use_awaitable)) {
    switch (event->kind) {
      case ChildEvent::Kind::StdoutLine:
        output.stdout_bytes += event->data;
        output.stdout_bytes += '\n';
        break;
      case ChildEvent::Kind::StderrLine:
        output.stderr_bytes += event->data;
        output.stderr_bytes += '\n';
        break;
      case ChildEvent::Kind::ReadError:
        break;
      case ChildEvent::Kind::Finished:
        output.exit_code = event->exit_code;
        output.timed_out = event->timed_out;
        break;
    }
  }
  co_return output;
}

// Takes the handle over, so the child's standard input is closed on return too, whatever the kill
// answers.
std::expected<void, std::string> kill(ChildHandle handle) {
  return handle.process_->kill_and_wait();
}

}  // namespace zelvo::core

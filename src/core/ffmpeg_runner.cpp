/*
 * Starts ffmpeg on three pipes, reports its two outputs line by line as events, and can gather a
 * whole run into one result. spawn_streaming does the starting and leaves three detached threads:
 * two readers and a waiter, which share the process, the event queue and a latch. The waiter reaps
 * the child, lets both readers finish, pushes Finished and closes the queue. run_to_completion is
 * built on top of that: it pops events until the queue closes, with a timer on its own executor to
 * kill a run that takes too long.
 */
#include "core/ffmpeg_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <latch>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/app_context.hpp"
#include "core/process/child_start.hpp"
#include "core/process/line_cutter.hpp"
#include "core/process/live_children.hpp"
#include "core/process/os_error_text.hpp"

namespace zelvo::core {
namespace {

// Each end is owned, so an early return in spawn_streaming closes whatever was opened until then.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Above the standard streams, so that placing one end as a child's 0, 1 or 2 never overwrites
// another; they only fall there when our own standard streams were closed.
std::expected<UniqueFd, std::string> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  // For fd 1, say, the duplicate gets the lowest free number from 3 up, and the original is closed
  // as the parameter goes away.
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return std::unexpected(os_error_text(errno));
  return moved;
}

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec from birth, so a concurrent spawn never inherits our ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  // Both ends are wrapped before either result is looked at, so a failure on one does not leak the
  // other.
  auto read_end = above_stdio(UniqueFd(fds[0]));
  auto write_end = above_stdio(UniqueFd(fds[1]));
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

// Reads until end of file, that is until no process holds the write end open. Lines may be split
// between reads, so the cutter carries the rest over, and finish() yields a last line that had no
// line feed. An interrupted read is repeated; after another failure ReadError is the last event
// from this stream.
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

}  // namespace

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code error;
  // The link leads to the running binary whatever the working directory is, and this overload
  // reports a failure in error instead of throwing.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(os_error_text(error.value()));
  if (!exe.has_parent_path()) return std::unexpected("current executable path has no parent");
  return exe.parent_path();
}

std::expected<FfmpegCommand, std::string> ffmpeg_command(const AppContext& app) {
  auto dir = app.ffmpeg_dir();
  if (!dir) return std::unexpected(dir.error());
  // Filled by position, so the values must follow the order in which FfmpegCommand declares its
  // fields. The third points into app, which must outlive the start.
  return FfmpegCommand{*dir / "ffmpeg", {}, &app.children(), {}};
}

void add_arg(FfmpegCommand& command, std::string argument) {
  command.arguments.push_back(std::move(argument));
}

std::expected<StreamingChild, std::string> spawn_streaming(FfmpegCommand command) {
  // A request stopped beforehand gets the text of ECANCELED, and no pipe or process is made.
  if (command.stop.stop_requested()) return std::unexpected(os_error_text(ECANCELED));
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  std::vector<std::string> argv;
  argv.reserve(command.arguments.size() + 1);
  argv.push_back(command.executable.string());
  for (auto& argument : command.arguments) argv.push_back(std::move(argument));
  // A function, so that a start tracked by LiveChildren and one without it go through the same
  // call.
  auto start = [&]() -> std::expected<pid_t, std::string> {
    return start_child(argv.front(), argv,
                       {in->read_end.get(), out->write_end.get(), err->write_end.get()});
  };
  std::expected<std::shared_ptr<ChildProcess>, std::string> process;
  if (command.children)
    process = command.children->spawn(start);
  else if (auto pid = start())
    process = std::make_shared<ChildProcess>(*pid);
  else
    process = std::unexpected(pid.error());
  if (!process) return std::unexpected(process.error());

  // The child holds its own copies now; ours must go so the readers see EOF.
  in->read_end.reset();
  out->write_end.reset();
  err->write_end.reset();

  auto events = std::make_shared<ChildEvents>();
  // One count for each reader below; the waiter holds Finished back until both are at end of file.
  auto readers_done = std::make_shared<std::latch>(2);

  std::thread([fd = std::move(out->read_end), events, readers_done] {
    read_lines(fd.get(), ChildEvent::Kind::StdoutLine, *events);
    readers_done->count_down();
  }).detach();
  std::thread([fd = std::move(err->read_end), events, readers_done] {
    read_lines(fd.get(), ChildEvent::Kind::StderrLine, *events);
    readers_done->count_down();
  }).detach();
  // Kills the child if its request is stopped while it runs (at once if it already was).
  using StopKill = std::stop_callback<std::function<void()>>;
  // Kept by the waiter thread from here on: the callback stays registered while the child runs and
  // is dropped with that thread. It sits behind a pointer because a stop_callback cannot be moved.
  std::shared_ptr<StopKill> on_stop;
  if (command.stop.stop_possible())
    on_stop =
        std::make_shared<StopKill>(command.stop, [process = *process] { process->kill_now(); });

  // Reaping comes first, as exit_code() is read afterwards. Closing after Finished lets a consumer
  // take the end of the queue as the end of the run.
  std::thread([process = *process, events, readers_done, on_stop = std::move(on_stop)] {
    process->wait_and_reap();
    readers_done->wait();
    events->push({ChildEvent::Kind::Finished, {}, process->exit_code()});
    events->close();
  }).detach();

  return StreamingChild{std::move(events),
                        ChildHandle(std::move(*process), std::move(in->write_end))};
}

asio::awaitable<std::expected<RunOutput, std::string>> run_to_completion(
    FfmpegCommand command, std::optional<std::chrono::steady_clock::duration> time_limit) {
  auto child = spawn_streaming(std::move(command));
  if (!child) co_return std::unexpected(child.error());

  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> deadline;
  if (time_limit) {
    deadline.emplace(executor, *time_limit);
    // The handler gets its own share of the process, so it does not depend on child still being
    // there.
    auto process = child->handle.process();
    deadline->async_wait([process](const std::error_code& ec) {
      // Cancelling the timer calls this handler too, with an error code set, so only a real expiry
      // kills. The loop below then ends as it does after any other run, through Finished.
      if (!ec) (void)process->kill_and_wait();
    });
  }

  RunOutput output;
  // Finished does not end the loop itself; the closed queue does. A read error leaves the text
  // gathered so far as it is.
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
        break;
    }
  }
  if (deadline) deadline->cancel();
  co_return output;
}

// The handle is taken by value, so the child's standard input closes when this returns, even if
// the kill failed.
std::expected<void, std::string> kill(ChildHandle handle) {
  return handle.process_->kill_and_wait();
}

}  // namespace zelvo::core

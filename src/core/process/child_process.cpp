/*
 * Lets one thread wait for a child while others may kill it or ask for its exit code. Reaping and
 * signalling share one mutex, and kill_and_wait relies on wait_and_reap running on another thread,
 * or it would block for good.
 */
#include "core/process/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/process/os_error_text.hpp"

namespace zelvo::core {

void ChildProcess::wait_and_reap() {
  siginfo_t info{};
  // Wait without reaping, so kill() can still tell a live pid from a reused one.
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // A child ended by a signal leaves `exit_code_` empty.
  if (r == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  reaped_ = true;
  reaped_cv_.notify_all();
}

std::expected<void, std::string> ChildProcess::kill_and_wait() {
  std::unique_lock lock(mutex_);
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(os_error_text(errno));
  // Waiting releases the mutex, which the waiter thread needs in order to reap.
  reaped_cv_.wait(lock, [this] { return reaped_; });
  return {};
}

void ChildProcess::kill_now() {
  std::lock_guard lock(mutex_);
  if (!reaped_) (void)::kill(pid_, SIGKILL);
}

bool ChildProcess::reaped() {
  std::lock_guard lock(mutex_);
  return reaped_;
}

std::optional<int> ChildProcess::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace zelvo::core

#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace zelvo::core {

// Exit status of one child, shared by its waiter thread and kill(): exactly one party reaps,
// and no signal is sent once it has, so a signal never reaches a reused pid.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  // Waiter thread: blocks until the child ends, then reaps it.
  void wait_and_reap();
  // SIGKILL unless already reaped, then wait for the reap.
  std::expected<void, std::string> kill_and_wait();
  // SIGKILL unless already reaped, without waiting; for callers that must not block.
  void kill_now();
  bool reaped();
  // The exit code once reaped; nullopt for a signal or a failed wait.
  std::optional<int> exit_code();

 private:
  pid_t pid_;
  std::mutex mutex_;
  std::condition_variable reaped_cv_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

}  // namespace zelvo::core

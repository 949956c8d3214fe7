#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::core {

class ChildProcess;

// The ffmpeg children of one application handle not yet reaped, so that a process about to end
// can take them down with it: left alone, an export's ffmpeg would write on into its partial
// file.
class LiveChildren {
 public:
  // Runs `start` (one spawn) and keeps track of the child it made. Refused once stop_all() ran,
  // and never interleaved with it, so no child can slip past a stop.
  std::expected<std::shared_ptr<ChildProcess>, std::string> spawn(
      const std::function<std::expected<pid_t, std::string>()>& start);

  // Refuses every later spawn, then kills every live child and waits until each is reaped.
  void stop_all();

  // stop_all() ran: the process is ending, and nothing it asks for will start.
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<ChildProcess>> children_;
};

}  // namespace zelvo::core

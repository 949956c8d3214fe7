#pragma once

#include <mutex>
#include <utility>

#include "compat/stop_token.hpp"

namespace zelvo::core {

// One stop signal shared by every request of a kind handed out since the last stop. A render
// carrying a token gives up its place in the render queue, and its ffmpeg is killed, once the
// token is stopped.
//
// - supersede(): for requests whose newest one alone matters (estimates, previews): stops every
//   earlier request of the group and returns the token of the new one.
// - token() and stop_all(): for requests that all run until someone stops them (exports, and
//   cancel_conversion).
class StopGroup {
 public:
  std::stop_token token() {
    std::lock_guard lock(mutex_);
    return source_.get_token();
  }

  std::stop_token supersede() {
    std::stop_source earlier;
    std::stop_token fresh;
    {
      std::lock_guard lock(mutex_);
      earlier = std::exchange(source_, std::stop_source());
      fresh = source_.get_token();
    }
    earlier.request_stop();  // outside the lock: its callbacks may take other locks
    return fresh;
  }

  void stop_all() {
    std::stop_source earlier;
    {
      std::lock_guard lock(mutex_);
      earlier = std::exchange(source_, std::stop_source());
    }
    earlier.request_stop();
  }

 private:
  std::mutex mutex_;
  std::stop_source source_;
};

}  // namespace zelvo::core

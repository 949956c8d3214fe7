#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace zelvo::core {

// A progress bar that only moves forward: a ratio not past the furthest one sent is dropped,
// so that a pass done again, or one run after a split that gave way, never takes it back.
// Parts on several threads may report at once; what they send leaves in order.
class ForwardProgress {
 public:
  explicit ForwardProgress(std::function<void(double)> send) : send_(std::move(send)) {}

  void operator()(double ratio) {
    std::lock_guard lock(mutex_);
    if (ratio <= furthest_) return;
    furthest_ = ratio;
    send_(ratio);
  }

 private:
  const std::function<void(double)> send_;
  std::mutex mutex_;
  double furthest_ = -1;  // the first ratio, 0 included, is sent
};

}  // namespace zelvo::core

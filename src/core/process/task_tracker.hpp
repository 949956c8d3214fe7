#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace zelvo::core {

// Counts running tasks, so shutdown can wait for every one of them, including the sample
// renders an estimate leaves behind when it answers early.
class TaskTracker {
 public:
  class Guard {
   public:
    explicit Guard(TaskTracker& tracker) : tracker_(&tracker) {
      std::lock_guard lock(tracker_->mutex_);
      ++tracker_->running_;
    }
    Guard(Guard&& other) noexcept : tracker_(std::exchange(other.tracker_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!tracker_) return;
      std::lock_guard lock(tracker_->mutex_);
      if (--tracker_->running_ == 0) tracker_->idle_.notify_all();
    }

   private:
    TaskTracker* tracker_;
  };

  Guard start() { return Guard(*this); }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace zelvo::core

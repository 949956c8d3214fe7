#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "core/ffmpeg_runner.hpp"

namespace zelvo::core {

// The one state shared between calls: the running export's ffmpeg, if any.
class ConversionState {
 public:
  // Stores the export's handle; a handle still there is released, which leaves its process alone.
  void store(ChildHandle handle) {
    std::lock_guard lock(mutex_);
    child_ = std::move(handle);
  }

  // Puts in the next run's handle of an export that has several, and gives back the previous
  // one; nothing when a cancel took it meanwhile. One step, so no cancel falls between runs.
  std::optional<ChildHandle> exchange(ChildHandle handle) {
    std::lock_guard lock(mutex_);
    return std::exchange(child_, std::move(handle));
  }

  // Takes the handle out; nothing when a cancel took it first.
  std::optional<ChildHandle> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(child_, std::nullopt);
  }

  // Takes the handle and kills its process while holding the lock, so an export finishing at
  // the same moment waits for the kill and then sees that it was cancelled.
  std::expected<void, std::string> cancel() {
    std::lock_guard lock(mutex_);
    auto child = std::exchange(child_, std::nullopt);
    if (!child) return {};
    return kill(std::move(*child));
  }

 private:
  std::mutex mutex_;
  std::optional<ChildHandle> child_;
};

}  // namespace zelvo::core

#pragma once

#include <atomic>
#include <cstdint>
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

  // Takes the handle out; nothing when a cancel took it first.
  std::optional<ChildHandle> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(child_, std::nullopt);
  }

  // Takes the handle and kills its process while holding the lock, so an export finishing at
  // the same moment waits for the kill and then sees that it was cancelled.
  std::expected<void, std::string> cancel() {
    std::lock_guard lock(mutex_);
    cancels_.fetch_add(1);
    auto child = std::exchange(child_, std::nullopt);
    if (!child) return {};
    return kill(std::move(*child));
  }

  // How many cancels there have been: an export made of several renders compares it before
  // each one, so a cancel that falls between two renders still stops the sequence.
  std::uint64_t cancel_count() const { return cancels_.load(); }

 private:
  std::mutex mutex_;
  std::optional<ChildHandle> child_;
  std::atomic<std::uint64_t> cancels_{0};
};

}  // namespace zelvo::core

#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/ffmpeg_runner.hpp"

namespace zelvo::core {

// The one state shared between calls: every running export and the ffmpeg it runs now. Each
// export answers for itself, and a cancel stops every one of them.
class ConversionState {
  struct Entry {
    std::optional<ChildHandle> child;
    bool cancelled = false;
  };

 public:
  // One export from its first ffmpeg to its end. An export that runs ffmpeg more than once
  // keeps it across the runs, so a cancel between two runs still reaches it.
  class Export {
   public:
    Export(Export&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), id_(other.id_) {}
    Export& operator=(Export&&) = delete;
    ~Export() {
      if (state_ == nullptr) return;
      std::lock_guard lock(state_->mutex_);
      state_->exports_.erase(id_);
    }

    // Hands over the handle of the export's ffmpeg that now runs. When a cancel has already
    // reached this export, that process is killed at once.
    void attach(ChildHandle handle) {
      std::lock_guard lock(state_->mutex_);
      auto& entry = state_->exports_.at(id_);
      if (entry.cancelled)
        (void)kill(std::move(handle));
      else
        entry.child = std::move(handle);
    }

    // Takes the handle back once its ffmpeg has ended, and releases it. False when a cancel
    // reached this export first; a cancel after this call leaves the run's outcome alone.
    bool detach() {
      std::lock_guard lock(state_->mutex_);
      auto& entry = state_->exports_.at(id_);
      entry.child.reset();
      return !entry.cancelled;
    }

   private:
    friend class ConversionState;
    Export(ConversionState& state, std::uint64_t id) : state_(&state), id_(id) {}
    ConversionState* state_;
    std::uint64_t id_;
  };

  // Registers an export whose first ffmpeg has just started.
  Export start_export(ChildHandle handle) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    exports_[id].child = std::move(handle);
    return Export(*this, id);
  }

  // Marks every running export cancelled and kills its ffmpeg while holding the lock, so an
  // export finishing at the same moment waits for the kill and then sees that it was
  // cancelled. With none running it does nothing. The first kill error is the answer; the
  // other exports are stopped all the same.
  std::expected<void, std::string> cancel() {
    std::lock_guard lock(mutex_);
    std::expected<void, std::string> result;
    for (auto& [id, entry] : exports_) {
      entry.cancelled = true;
      if (!entry.child) continue;
      auto killed = kill(std::move(*entry.child));
      entry.child.reset();
      if (!killed && result) result = std::move(killed);
    }
    return result;
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> exports_;
};

}  // namespace zelvo::core

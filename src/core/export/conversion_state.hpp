#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ffmpeg/ffmpeg_runner.hpp"

namespace zelvo::core {

// The one state shared between calls: every running export and the ffmpeg processes it runs
// now. Each export answers for itself, and a cancel stops every one of them.
class ConversionState {
  using Clock = std::chrono::steady_clock;

  struct Entry {
    std::map<std::uint64_t, ChildHandle> children;
    bool cancelled = false;
    bool damaged_source = false;
    // The time its runs have left, spent only while one of them runs: an export waiting for
    // a slot behind others spends none.
    std::optional<Clock::duration> time_left;
    std::size_t running = 0;
    Clock::time_point busy_since;

    Clock::duration time_left_now() const {
      return *time_left - (running > 0 ? Clock::now() - busy_since : Clock::duration::zero());
    }
  };

 public:
  // One export from its start to its end. An export that runs ffmpeg more than once, one
  // after the other or several at a time, keeps it across the runs, so a cancel between two
  // runs still reaches it.
  class Export {
   public:
    using Ticket = std::uint64_t;

    Export(Export&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), id_(other.id_) {}
    Export& operator=(Export&&) = delete;
    ~Export() {
      if (state_ == nullptr) return;
      std::lock_guard lock(state_->mutex_);
      state_->exports_.erase(id_);
    }

    struct Spawned {
      Ticket ticket = 0;
      // null: a cancel came first, or the export's time was up, and nothing started
      std::shared_ptr<ChildEvents> events;
      bool out_of_time = false;
    };

    // From now on, the export's runs may work this long in all; each is killed when that time
    // is up (its end then reported as timed out), and none starts after.
    void limit_time(Clock::duration limit) {
      std::lock_guard lock(state_->mutex_);
      auto& entry = state_->exports_.at(id_);
      entry.time_left = limit;
      entry.busy_since = Clock::now();
    }

    // Starts one of the export's ffmpeg and keeps its handle, under the lock a cancel takes:
    // no ffmpeg of this export starts during a cancel or after it.
    std::expected<Spawned, std::string> spawn(FfmpegCommand command) {
      std::lock_guard lock(state_->mutex_);
      auto& entry = state_->exports_.at(id_);
      if (entry.cancelled) return Spawned{};
      if (entry.time_left) {
        const auto left = entry.time_left_now();
        if (left <= Clock::duration::zero()) return Spawned{0, nullptr, true};
        command.time_limit = std::min(command.time_limit.value_or(left), left);
      }
      auto child = spawn_streaming(std::move(command));
      if (!child) return std::unexpected(child.error());
      const Ticket ticket = state_->next_ticket_++;
      entry.children.emplace(ticket, std::move(child->handle));
      if (entry.running++ == 0) entry.busy_since = Clock::now();
      return Spawned{ticket, std::move(child->events)};
    }

    // Takes the handle back once its ffmpeg has ended, and releases it. False when a cancel
    // reached this export first; a cancel after this call leaves the run's outcome alone.
    bool detach(Ticket ticket) {
      std::lock_guard lock(state_->mutex_);
      auto& entry = state_->exports_.at(id_);
      entry.children.erase(ticket);
      if (entry.running > 0 && entry.running-- == 1 && entry.time_left)
        *entry.time_left -= Clock::now() - entry.busy_since;
      return !entry.cancelled;
    }

    bool cancelled() const {
      std::lock_guard lock(state_->mutex_);
      return state_->exports_.at(id_).cancelled;
    }

    // A render of this export found its source damaged where no decode lead makes it clean.
    void note_damaged_source() {
      std::lock_guard lock(state_->mutex_);
      state_->exports_.at(id_).damaged_source = true;
    }
    bool damaged_source() const {
      std::lock_guard lock(state_->mutex_);
      return state_->exports_.at(id_).damaged_source;
    }

   private:
    friend class ConversionState;
    Export(ConversionState& state, std::uint64_t id) : state_(&state), id_(id) {}
    ConversionState* state_;
    std::uint64_t id_;
  };

  // The number of an export call, from 1 in the order the calls came: what its progress events
  // carry to say whose they are.
  std::uint64_t number_export_call() {
    std::lock_guard lock(mutex_);
    return ++export_calls_;
  }

  // Registers an export before its first ffmpeg starts.
  Export start_export() {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    exports_[id];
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
      auto stopped = stop_locked(entry);
      if (!stopped && result) result = std::move(stopped);
    }
    return result;
  }

 private:
  std::expected<void, std::string> stop_locked(Entry& entry) {
    entry.cancelled = true;
    std::expected<void, std::string> result;
    for (auto& [ticket, handle] : entry.children) {
      auto killed = kill(std::move(handle));
      if (!killed && result) result = std::move(killed);
    }
    entry.children.clear();
    return result;
  }

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t export_calls_ = 0;
  std::map<std::uint64_t, Entry> exports_;
};

}  // namespace zelvo::core

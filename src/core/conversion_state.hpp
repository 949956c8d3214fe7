#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ffmpeg_runner.hpp"

namespace zelvo::core {

// One running export: every ffmpeg it has running now, and whether a cancel came. An export
// of several renders (a palette, then parts at once) stays cancellable between them too.
class ExportRun {
 public:
  using Ticket = std::uint64_t;

  // Keeps the child so a cancel can kill it; nothing once the export was cancelled, and then
  // the child is killed here.
  std::optional<Ticket> add(ChildHandle handle) {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
      lock.unlock();
      (void)kill(std::move(handle));
      return std::nullopt;
    }
    children_.emplace(next_, std::move(handle));
    return next_++;
  }

  // Takes the child back once it ended; nothing when a cancel took it first.
  std::optional<ChildHandle> take(Ticket ticket) {
    std::lock_guard lock(mutex_);
    auto it = children_.find(ticket);
    if (it == children_.end()) return std::nullopt;
    ChildHandle handle = std::move(it->second);
    children_.erase(it);
    return handle;
  }

  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Marks the export cancelled and kills every child it has, holding the lock, so an export
  // finishing at the same moment waits for the kills and then sees that it was cancelled.
  std::expected<void, std::string> cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    std::expected<void, std::string> result;
    for (auto& [ticket, handle] : children_) {
      auto killed = kill(std::move(handle));
      if (!killed && result) result = std::move(killed);
    }
    children_.clear();
    return result;
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  Ticket next_ = 0;
  std::map<Ticket, ChildHandle> children_;
};

// The one state shared between calls: the running exports.
class ConversionState {
 public:
  // Registers an export for the time of its run; a cancel from now on stops it.
  std::shared_ptr<ExportRun> begin() {
    std::lock_guard lock(mutex_);
    auto run = std::make_shared<ExportRun>();
    runs_.push_back(run);
    return run;
  }

  void end(const std::shared_ptr<ExportRun>& run) {
    std::lock_guard lock(mutex_);
    std::erase(runs_, run);
  }

  // Cancels every running export; the first failure to kill is reported.
  std::expected<void, std::string> cancel() {
    std::lock_guard lock(mutex_);
    std::expected<void, std::string> result;
    for (auto& run : runs_) {
      auto cancelled = run->cancel();
      if (!cancelled && result) result = std::move(cancelled);
    }
    return result;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ExportRun>> runs_;
};

}  // namespace zelvo::core

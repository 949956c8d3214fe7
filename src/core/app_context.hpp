#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <asio/any_io_executor.hpp>

#include "core/event_sink.hpp"
#include "core/live_children.hpp"
#include "core/task_tracker.hpp"
#include "core/temp_files.hpp"

namespace zelvo::core {

// What every command body gets from the bridge: where ffmpeg lives, where events go, the
// private temporary directory and the executor that runs sub-tasks.
class AppContext {
 public:
  AppContext(std::expected<std::filesystem::path, std::string> ffmpeg_dir, EventSink& events,
             asio::any_io_executor executor)
      : ffmpeg_dir_(std::move(ffmpeg_dir)), events_(events), executor_(std::move(executor)) {}

  std::expected<std::filesystem::path, std::string> ffmpeg_dir() const { return ffmpeg_dir_; }
  EventSink& events() const { return events_; }
  PrivateTempDir& temp_dir() const { return temp_dir_; }
  const asio::any_io_executor& executor() const { return executor_; }
  TaskTracker& tasks() const { return tasks_; }
  LiveChildren& children() const { return children_; }

 private:
  std::expected<std::filesystem::path, std::string> ffmpeg_dir_;
  EventSink& events_;
  asio::any_io_executor executor_;
  mutable PrivateTempDir temp_dir_;
  mutable TaskTracker tasks_;
  mutable LiveChildren children_;
};

}  // namespace zelvo::core

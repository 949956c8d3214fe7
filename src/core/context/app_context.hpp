#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "core/context/disk_room.hpp"
#include "core/context/event_sink.hpp"
#include "core/context/preview_palettes.hpp"
#include "core/context/render_queue.hpp"
#include "core/context/stop_group.hpp"
#include "core/context/time_bounds.hpp"
#include "core/process/live_children.hpp"
#include "core/process/source_file.hpp"
#include "core/process/task_tracker.hpp"
#include "core/process/temp_files.hpp"

namespace zelvo::core {

// What every command body gets from the bridge: where ffmpeg lives, where events go, the
// private temporary directory, the executor that runs sub-tasks, the render queue and the stop
// groups of the requests that render.
class AppContext {
 public:
  // Which file a path named when the user chose it; none when it names no file chosen.
  using ChosenFileLookup = std::function<std::optional<FileKey>(const std::string& path)>;

  AppContext(std::expected<std::filesystem::path, std::string> ffmpeg_dir, EventSink& events,
             asio::any_io_executor executor, std::size_t render_slots = 0,
             ChosenFileLookup chosen_file = {})
      : ffmpeg_dir_(std::move(ffmpeg_dir)),
        events_(events),
        executor_(std::move(executor)),
        renders_(render_slots > 0 ? render_slots : default_render_slots()),
        chosen_file_(std::move(chosen_file)) {}

  std::expected<std::filesystem::path, std::string> ffmpeg_dir() const { return ffmpeg_dir_; }
  EventSink& events() const { return events_; }
  PrivateTempDir& temp_dir() const { return temp_dir_; }
  const asio::any_io_executor& executor() const { return executor_; }
  TaskTracker& tasks() const { return tasks_; }
  LiveChildren& children() const { return children_; }
  RenderQueue& renders() const { return renders_; }
  // The disk room the running exports have claimed for their frames and parts.
  DiskRoom& disk_room() const { return disk_room_; }
  // How long each run of ffmpeg, and each export, may take.
  TimeBounds& time_bounds() const { return time_bounds_; }
  // The palettes of the latest previews' selections and settings.
  PreviewPalettes& preview_palettes() const { return preview_palettes_; }
  // A new estimate, fit or preview supersedes the unfinished ones of its kind; exports are stopped
  // together by cancel_conversion.
  StopGroup& estimate_requests() const { return estimate_requests_; }
  StopGroup& preview_requests() const { return preview_requests_; }
  StopGroup& fit_requests() const { return fit_requests_; }
  StopGroup& export_requests() const { return export_requests_; }
  // Empty where no window chooses the files (zelvo-bridge): any regular file may be read.
  const ChosenFileLookup& chosen_file() const { return chosen_file_; }

 private:
  std::expected<std::filesystem::path, std::string> ffmpeg_dir_;
  EventSink& events_;
  asio::any_io_executor executor_;
  mutable PrivateTempDir temp_dir_;
  mutable PreviewPalettes preview_palettes_;  // files in temp_dir_: gone before it
  mutable TaskTracker tasks_;
  mutable LiveChildren children_;
  mutable RenderQueue renders_;
  mutable DiskRoom disk_room_;
  mutable TimeBounds time_bounds_;
  mutable StopGroup estimate_requests_;
  mutable StopGroup preview_requests_;
  mutable StopGroup fit_requests_;
  mutable StopGroup export_requests_;
  ChosenFileLookup chosen_file_;
};

}  // namespace zelvo::core

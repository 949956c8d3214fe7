#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/process/child_process.hpp"
#include "core/process/event_queue.hpp"
#include "core/process/unique_fd.hpp"

namespace zelvo::core {

class AppContext;
class LiveChildren;

// One prepared run of the ffmpeg shipped beside us; used for exactly one run.
struct FfmpegCommand {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  LiveChildren* children = nullptr;  // the application's, which then tracks the child
  // Once stopped, the run is not started, or its process is killed: a superseded or cancelled
  // request's ffmpeg does not run on.
  std::stop_token stop;
  // When set, the child's standard input or output instead of a pipe of ours: one end of a
  // pipe between two children. What it writes there is then not read as lines.
  UniqueFd stdin_from;
  UniqueFd stdout_to;
  // When set, a child still running this long after its start is killed, and its end is
  // reported as timed out: a source that stalls must not hold its slot for ever.
  std::optional<std::chrono::steady_clock::duration> time_limit;
};

struct RunOutput {
  std::optional<int> exit_code;  // absent: ended by a signal, or no termination seen
  std::string stdout_bytes;      // each line followed by one added line feed
  std::string stderr_bytes;
  bool timed_out = false;  // killed at its time limit
};

struct ChildEvent {
  enum class Kind { StdoutLine, StderrLine, ReadError, Finished };
  Kind kind;
  std::string data;              // the line's raw bytes, or the read error's text
  std::optional<int> exit_code;  // Finished only
  bool timed_out = false;        // Finished only: killed at the command's time limit
};

// The caller's hold on a streaming run. Releasing it closes the child's standard input and
// nothing else: the process runs on.
class ChildHandle {
 public:
  ChildHandle(std::shared_ptr<ChildProcess> process, UniqueFd stdin_fd)
      : process_(std::move(process)), stdin_(std::move(stdin_fd)) {}
  ChildHandle(ChildHandle&&) noexcept = default;
  ChildHandle& operator=(ChildHandle&&) noexcept = default;

  const std::shared_ptr<ChildProcess>& process() const { return process_; }

 private:
  friend std::expected<void, std::string> kill(ChildHandle handle);
  std::shared_ptr<ChildProcess> process_;
  UniqueFd stdin_;
};

using ChildEvents = EventQueue<ChildEvent>;

struct StreamingChild {
  std::shared_ptr<ChildEvents> events;  // ends after Finished
  ChildHandle handle;
};

// The directory of the running executable, where the ffmpeg we ship lies; or the error text
// that every command needing ffmpeg then answers.
std::expected<std::filesystem::path, std::string> executable_dir();

std::expected<FfmpegCommand, std::string> ffmpeg_command(const AppContext& app);
void add_arg(FfmpegCommand& command, std::string argument);

std::expected<StreamingChild, std::string> spawn_streaming(FfmpegCommand command);

// Runs to the end and collects both outputs. With a time limit (which replaces the command's),
// a child still running when it expires is killed and reported as timed out.
asio::awaitable<std::expected<RunOutput, std::string>> run_to_completion(
    FfmpegCommand command, std::optional<std::chrono::steady_clock::duration> time_limit = {});

std::expected<void, std::string> kill(ChildHandle handle);

}  // namespace zelvo::core

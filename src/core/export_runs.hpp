#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace zelvo::core {

class AppContext;
class ConversionState;

// Where a run's progress comes from: ffmpeg's progress lines, or the frame times that a
// palette run logs (its progress lines only report the palette image, at the end).
enum class ProgressSource { progress_lines, frame_log };

struct RunOutcome {
  bool cancelled = false;
  std::optional<int> exit_code;  // absent: ended by a signal or never seen to end
  std::string error_tail;        // the last lines of ffmpeg's error output, joined
  bool decode_errors = false;    // the decoder reported damaged pictures
};

// The ffmpeg runs of one export, one after the other. Each is registered with the
// ConversionState while it runs, and the next one takes its place in one step, so a cancel
// kills whichever is running and none slips in between.
class ExportRuns {
 public:
  ExportRuns(const AppContext& app, ConversionState& state) : app_(app), state_(state) {}
  ~ExportRuns();
  ExportRuns(const ExportRuns&) = delete;
  ExportRuns& operator=(const ExportRuns&) = delete;

  // Runs one built argument list with "-progress pipe:1" inserted; each progress line's
  // ratio of `duration` is handed to `on_ratio`. A run that fails because it was cancelled
  // comes back with `cancelled` set.
  asio::awaitable<std::expected<RunOutcome, std::string>> run(
      std::vector<std::string> args, double duration, const std::function<void(double)>& on_ratio,
      ProgressSource source = ProgressSource::progress_lines);

  // After the last run: false when a cancel took the export meanwhile.
  bool finish();

 private:
  const AppContext& app_;
  ConversionState& state_;
  bool holding_ = false;  // a handle of ours is in the state (or was taken by a cancel)
};

}  // namespace zelvo::core

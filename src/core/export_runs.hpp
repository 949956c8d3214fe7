#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/conversion_state.hpp"

namespace zelvo::core {

class AppContext;

// Where a run's progress comes from: ffmpeg's progress lines, or the frame times that a
// palette run logs (its progress lines only report the palette image, at the end).
enum class ProgressSource { progress_lines, frame_log };

struct RunOutcome {
  bool cancelled = false;
  std::optional<int> exit_code;  // absent: ended by a signal or never seen to end
  std::string error_tail;        // the last lines of ffmpeg's error output, joined
  bool decode_errors = false;    // the decoder reported damaged pictures
};

// The ffmpeg runs of one export, one after the other, each registered with the export's
// entry in ConversionState while it runs, so a cancel kills whichever is running, and one that
// comes between two runs stops the next.
class ExportRuns {
 public:
  // `running` is the export's registration, made by its first run if it has none yet.
  // `stop` ends a run as a cancel does (a cancel that came while the export waited).
  ExportRuns(const AppContext& app, ConversionState& state,
             std::optional<ConversionState::Export>& running, std::stop_token stop)
      : app_(app), state_(state), running_(running), stop_(std::move(stop)) {}

  // Runs one built argument list with "-progress pipe:1" inserted; each progress ratio of
  // `duration` is handed to `on_ratio`. A cancelled run comes back with `cancelled` set.
  asio::awaitable<std::expected<RunOutcome, std::string>> run(
      std::vector<std::string> args, double duration, const std::function<void(double)>& on_ratio,
      ProgressSource source = ProgressSource::progress_lines);

 private:
  const AppContext& app_;
  ConversionState& state_;
  std::optional<ConversionState::Export>& running_;
  std::stop_token stop_;
};

}  // namespace zelvo::core

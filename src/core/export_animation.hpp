#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/export_options.hpp"

namespace zelvo::core {

class AppContext;
class ConversionState;

inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kConversionFailed = "La conversion a échoué.\n";

// The ratio a progress line reports, when it is one: "out_time_us=<µs>" after trimming.
std::optional<double> progress_ratio(std::string_view line, double duration);

// The last lines of ffmpeg's error output, trimmed, empty ones kept.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 20;
  void add(std::string line);
  std::string joined() const;

 private:
  std::vector<std::string> lines_;
};

// Renders the selection to options.output. ffmpeg writes a hidden file beside the destination
// that replaces it only on success, so a failed or cancelled export never destroys what the
// user had there. `stop` is the export's token of app.export_requests(), taken when the request
// came (taken here when none is given): cancel_conversion stops it, also while the export still
// waits for its render slot.
asio::awaitable<std::expected<std::uint64_t, std::string>> export_animation(
    const AppContext& app, ConversionState& state, ExportOptions options,
    std::stop_token stop = {});

}  // namespace zelvo::core

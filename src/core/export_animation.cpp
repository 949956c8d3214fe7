/*
 * Carries one export from request to finished file: it waits for a render slot, renders into the
 * partial file of an ExportDestination, judges the result, then installs it. export_animation
 * enters export_render without bounds; with bounds, a result over the size limit is reported
 * before anything is installed. Errors travel back as text, kCancelled for a cancel and the
 * kConversionFailed heading for a failed render. progress_ratio and StderrTail serve the code that
 * reads the output of a running ffmpeg.
 */
#include "core/export_animation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <asio/use_awaitable.hpp>

#include "core/app_context.hpp"
#include "core/conversion_state.hpp"
#include "core/export_destination.hpp"
#include "core/ffmpeg_runner.hpp"
#include "core/finished_animation.hpp"
#include "core/render_queue.hpp"
#include "core/selection_render.hpp"
#include "core/text_trim.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {
namespace {

// A NaN, reversed or very short selection counts as 0.1 s, so progress is never divided by zero or
// a negative duration: start 5 and end 3 give 0.1.
double selection_duration(const ExportOptions& options) {
  double d = options.end - options.start;
  return (std::isnan(d) || d < 0.1) ? 0.1 : d;
}

std::string failure_text(const std::string& detail) {
  return kConversionFailed + detail;
}

}  // namespace

// "out_time_us=2500000" with a duration of 10 gives 0.25. The whole rest of the line must parse as
// a finite number, so "N/A" yields nothing; a time past the duration is held at 1.0.
std::optional<double> progress_ratio(std::string_view line, double duration) {
  std::string text = decode_utf8_lossy(line);
  std::string_view trimmed = trim(text);
  constexpr std::string_view kKey = "out_time_us=";
  if (trimmed.size() < 12 || !trimmed.starts_with(kKey)) return std::nullopt;
  std::string_view rest = trimmed.substr(kKey.size());
  double micros = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), micros);
  if (ec != std::errc() || ptr != rest.data() + rest.size() || !std::isfinite(micros))
    return std::nullopt;
  return std::clamp(micros / 1000000.0 / duration, 0.0, 1.0);
}

void StderrTail::add(std::string line) {
  lines_.push_back(std::move(line));
  // Lines come in one at a time, so dropping the oldest once is enough to stay within kMaxLines.
  if (lines_.size() > kMaxLines) lines_.erase(lines_.begin());
}

std::string StderrTail::joined() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines_[i];
  }
  return text;
}

asio::awaitable<std::expected<std::uint64_t, std::string>> export_animation(const AppContext& app,
                                                                            ConversionState& state,
                                                                            ExportOptions options,
                                                                            std::stop_token stop) {
  std::optional<ConversionState::Export> running;
  auto rendered =
      co_await export_render(app, state, std::move(options), std::nullopt, running, stop);
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));
  co_return rendered->bytes;
}

asio::awaitable<std::expected<RenderedExport, std::string>> export_render(
    const AppContext& app, ConversionState& state, ExportOptions options,
    std::optional<RenderBounds> bounds, std::optional<ConversionState::Export>& running,
    std::stop_token stop) {
  const double duration = selection_duration(options);

  // A cancel reaches an export still waiting for its slot through the token; ConversionState
  // only knows exports whose ffmpeg runs.
  if (!stop.stop_possible()) stop = app.export_requests().token();
  // The slot is awaited before the destination is prepared, so an export cancelled in the queue
  // returns without having touched it.
  auto slot = co_await app.renders().acquire(RenderPriority::export_render, stop);
  if (!slot) co_return std::unexpected(kCancelled);

  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(command.error());
  command->stop = stop;

  auto destination =
      ExportDestination::prepare(options.input, options.output, options.format, app.temp_dir());
  if (!destination) co_return std::unexpected(destination.error());

  const double progress_from = bounds ? bounds->progress_from : 0.0;
  const double progress_span = bounds ? bounds->progress_to - progress_from : 1.0;
  auto rendered = co_await render_selection(app, state, running, options, destination->partial(),
                                            duration, progress_from, progress_span, stop);
  if (!rendered) co_return std::unexpected(rendered.error());
  // Tested before the exit code, because a run stopped by a cancel would otherwise be reported as
  // a failed conversion.
  if (rendered->cancelled) co_return std::unexpected(kCancelled);
  const std::optional<int> exit_code = rendered->exit_code;
  // ffmpeg 5.1 exits 0 when the trailer or the closing flush hit a full disk.
  const std::string log = destination->with_destination_name(rendered->error_tail);
  // An empty exit_code also differs from 0, so a run that was never seen to exit counts as failed.
  if (exit_code != 0 || log.find("Error writing trailer") != std::string::npos ||
      log.find("Error closing file") != std::string::npos)
    co_return std::unexpected(failure_text(log));
  auto failed = [&](const std::string& error) {
    const std::string reason = destination->with_destination_name(error);
    // A file cut short is ffmpeg's failure, explained by what it said; the reason follows.
    if (reason == kIncompleteAnimation && !log.empty()) return failure_text(log + "\n" + reason);
    return failure_text(reason);
  };
  if (bounds) {
    auto written = destination->finished_size(options.format);
    if (!written) co_return std::unexpected(failed(written.error()));
    // Measured on the partial file, before install: a result over the limit comes back with its
    // size and the flag set, and is not installed. Exactly max_bytes is accepted.
    if (*written > bounds->max_bytes) co_return RenderedExport{*written, true};
  }
  auto size = destination->install(options.format);
  if (!size) co_return std::unexpected(failed(size.error()));
  co_return RenderedExport{*size, false};
}

}  // namespace zelvo::core

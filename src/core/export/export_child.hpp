#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/context/render_queue.hpp"
#include "core/export/conversion_state.hpp"
#include "core/options/export_options.hpp"
#include "core/process/unique_fd.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {

class AppContext;

// How one ffmpeg of an export ended when it did not succeed: cancelled, or the failure text
// ("La conversion a échoué.\n" and the error tail) the export answers with.
struct ExportFailure {
  std::string text;
  bool cancelled = false;
  // The decoder reported pictures it could not decode whole: a seek that landed where decoding
  // cannot start may also leave no frame at all, which fails the run.
  bool damaged_decode = false;
  // The output could not be written: its file system has no room left.
  bool write_error = false;
};

// A failure of the conversion: kConversionFailed, then `detail`, what went wrong.
ExportFailure conversion_failure(std::string_view detail);

// What one ffmpeg of an export left when it succeeded: the last lines of its error output, and
// whether its decoder reported pictures it could not decode whole (see decode_lead.hpp).
struct ExportChildLog {
  std::string tail;
  bool damaged_decode = false;
  // With a frame log: the time of the first frame it logged.
  std::optional<double> first_frame_time;
};

// The decoder of the run that gave `outcome` reported pictures it could not decode whole.
inline bool reports_damage(const std::expected<ExportChildLog, ExportFailure>& outcome) {
  return outcome ? outcome->damaged_decode : outcome.error().damaged_decode;
}

// `args` of a render, asking for its progress lines on the standard output ("-progress"
// "pipe:1"), as run_export_child reads them.
std::vector<std::string> with_progress(std::vector<std::string> args);

// Runs one ffmpeg of an export with `args` (which already ask for "-progress" "pipe:1") once
// a slot of the render queue is free, attached to the export `run` so that a cancel kills it;
// `stop` (the export's token) ends the wait for the slot or the run. Each progress line's ratio of
// `duration` goes to `on_progress`; with `frame_log`, the frames its error output logs count
// instead (a palette pass), in steps of a hundredth. `weight` is its share of the queue.
// Success is an exit code of 0 with no write error logged. A run killed when the export's time
// is up (ConversionState::Export::limit_time), or not started then, fails with kExportTimedOut.
// With `stdin_from` or `stdout_to`, that stream of the child is one end of a pipe to another
// run (see FfmpegCommand); its progress then comes from its frame log, or not at all.
asio::awaitable<std::expected<ExportChildLog, ExportFailure>> run_export_child(
    const AppContext& app, ConversionState::Export& run, std::vector<std::string> args,
    double duration, std::function<void(double)> on_progress, std::stop_token stop,
    bool frame_log = false, RenderWeight weight = RenderWeight::whole, UniqueFd stdin_from = {},
    UniqueFd stdout_to = {});

// One render of an export: build_conversion_args with these inputs and "-progress" "pipe:1",
// run by run_export_child, a palette pass (a PaletteImage) with its frame log. When the
// decoder reported damage after the input seek, and a decode from there shows other frames
// than one from earlier (with_clean_decode), it runs once more with that lead, whose bar starts
// again from 0 (the export's bar moves on only past where it was). With `frame_expected`, a run
// that writes no frame is checked alike: the caller knows a frame starts within the stretch, so the
// decoder may have waited for a picture it could decode. `progress_duration` is the length its
// progress counts. Success gives the last lines of the error output of the run that was kept.
asio::awaitable<std::expected<std::string, ExportFailure>> run_export_render(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    const std::filesystem::path& output, double start, double duration, RenderPart part,
    double progress_duration, std::function<void(double)> on_progress, std::stop_token stop,
    bool frame_expected = false);

}  // namespace zelvo::core

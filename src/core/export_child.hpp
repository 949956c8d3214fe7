#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/conversion_state.hpp"
#include "core/render_queue.hpp"

namespace zelvo::core {

class AppContext;

// How one ffmpeg of an export ended when it did not succeed: cancelled, or the failure text
// ("La conversion a échoué.\n" and the error tail) the export answers with.
struct ExportFailure {
  std::string text;
  bool cancelled = false;
};

// Runs one ffmpeg of an export with `args` (which already ask for "-progress" "pipe:1") once
// a slot of the render queue is free, attached to the export `run` so that a cancel kills it;
// `stop` (the export's token) ends the wait for the slot or the run. Each progress line's ratio of
// `duration` goes to `on_progress`; with `frame_log`, the frames its error output logs count
// instead (a palette pass), in steps of a hundredth. `weight` is its share of the queue.
// Success is an exit code of 0 with no write error logged; it gives the last lines of the
// error output.
asio::awaitable<std::expected<std::string, ExportFailure>> run_export_child(
    const AppContext& app, ConversionState::Export& run, std::vector<std::string> args,
    double duration, std::function<void(double)> on_progress, std::stop_token stop,
    bool frame_log = false, RenderWeight weight = RenderWeight::whole);

}  // namespace zelvo::core

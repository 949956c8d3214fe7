#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/export/conversion_state.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/options/export_options.hpp"

namespace zelvo::core {

class AppContext;

// The ratio a progress line reports, when it is one: "out_time_us=<µs>" after trimming.
std::optional<double> progress_ratio(std::string_view line, double duration);

// The last lines of ffmpeg's error output that may say what went wrong, trimmed, empty ones
// kept. Its description of the input and output streams (the "Input #0" and "Output #0" blocks
// with their indented stream and metadata lines, "Stream mapping:", "Press [q]") is left out:
// it fills twenty lines before ffmpeg has done anything, and the error comes after it.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 20;
  // `line` as ffmpeg printed it, terminator and all.
  void add(std::string_view line);
  std::string joined() const;

 private:
  std::vector<std::string> lines_;
  bool in_description_ = false;  // the last line was in a block of the description
};

// What an export made of several renders asks of one of them: where its progress lies within
// the whole bar, and the size above which its file must not replace the destination.
struct RenderBounds {
  std::uint64_t max_bytes;
  double progress_from = 0.0;
  double progress_to = 1.0;
  // False for a render nobody watches (an estimate's): no progress events.
  bool progress_events = true;
};

struct RenderedExport {
  std::uint64_t bytes;  // the file's size; when over_limit, the size it would have had
  bool over_limit;      // then nothing was written at the destination
  bool damaged_source;  // a render found the source damaged where no decode lead helps
};

// The answer of an export without a size limit: the byte count, or { "bytes", "damagedSource":
// true } when the source was damaged.
void to_json(Json& json, const RenderedExport& rendered);

// One export render. With bounds, a file over bounds.max_bytes is measured and dropped, and the
// destination keeps what it had. `running` is the export's registration with the state, made by
// the first render and kept by the caller across the renders of one sequence, so that a cancel
// between two of them still stops the next. The render first waits for a slot of the render
// queue, ahead of previews and estimates; `stop` (see export_animation) reaches it there too.
asio::awaitable<std::expected<RenderedExport, std::string>> export_render(
    const AppContext& app, ConversionState& state, ExportOptions options,
    std::optional<RenderBounds> bounds, std::optional<ConversionState::Export>& running,
    std::uint64_t number, std::stop_token stop = {});

// Renders the selection to options.output. ffmpeg writes a partial file that replaces the
// destination only once it is complete (ExportDestination), so a failed, cancelled or
// cut-short export never destroys what the user had there. `stop` is the export's token of
// app.export_requests(), taken when the request came (taken here when none is given):
// cancel_conversion stops it, also while the export still waits for its render slot.
// `number` is the call's (ConversionState::number_export_call), which its progress events carry
// beside the destination, so that a listener of several exports tells their events apart.
asio::awaitable<std::expected<RenderedExport, std::string>> export_animation(
    const AppContext& app, ConversionState& state, ExportOptions options, std::uint64_t number,
    std::stop_token stop = {});

}  // namespace zelvo::core

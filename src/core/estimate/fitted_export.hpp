#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/messages.hpp"
#include "core/options/export_options.hpp"

namespace zelvo::core {

class AppContext;
class ConversionState;

// Renders beyond the first when the file comes out over the limit.
inline constexpr int kMaxExtraRenders = 2;

struct FittedExport {
  std::uint64_t bytes;    // the written file's size, at most the limit
  ExportOptions options;  // the settings of the render that was kept
  bool adjusted;          // those differ from the ones asked for
  bool damaged_source;    // as RenderedExport's
};

// The export under a size limit: when the real file comes out over `max_bytes`, it is dropped
// and the selection rendered again with settings scaled down from the measured excess, at most
// kMaxExtraRenders times. The destination only ever receives a file that fits; when none does,
// it keeps what it had and the answer is kStillOverLimit. The progress bar spans every render
// and a cancel stops the whole sequence.
// `number` and `stop`: as for export_animation.
asio::awaitable<std::expected<FittedExport, std::string>> export_within_limit(
    const AppContext& app, ConversionState& state, ExportOptions options, std::uint64_t max_bytes,
    std::uint64_t number, std::stop_token stop = {});

// The JSON answer: { "bytes", "options", "adjusted" }.
void to_json(Json& json, const FittedExport& result);

}  // namespace zelvo::core

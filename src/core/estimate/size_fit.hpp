#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/options/export_options.hpp"

namespace zelvo::core {

class AppContext;

struct SizeFit {
  ExportOptions options;   // the settings found, or the floors when nothing fits
  std::uint64_t estimate;  // their estimated size in bytes
  bool fits;               // estimate <= the limit
};

// Finds the settings nearest to `options` whose estimate stays under `max_bytes`, lowering our
// own engine's quality first, then colours, frame rate and width from the one that costs the
// least look per byte saved on a sample (measured_fit_order, FitPath). Settings that already fit
// come back unchanged. A model of how size scales gives the first guess; a few real estimates
// correct it, so the cost is bounded: at most kMaxFitEstimates estimates after the user's own, and
// one more at the floors when none of them fits.
inline constexpr int kMaxFitEstimates = 3;

// `known_estimate`, when given, is the caller's estimate of `options` as they are (the page
// shows one already), which spares the search its first and costliest step. The estimates carry
// `stop`: a newer fit supersedes this one, which then answers kSuperseded.
asio::awaitable<std::expected<SizeFit, std::string>> fit_output_size(
    const AppContext& app, ExportOptions options, std::uint64_t max_bytes,
    std::optional<std::uint64_t> known_estimate = std::nullopt, std::stop_token stop = {});

// The JSON answer of the command: { "options", "estimate", "fits" }.
void to_json(Json& json, const SizeFit& fit);

}  // namespace zelvo::core

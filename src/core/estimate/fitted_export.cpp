#include "core/estimate/fitted_export.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/estimate/fit_order.hpp"
#include "core/estimate/fit_path.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_animation.hpp"

namespace zelvo::core {
namespace {

// A render again aims this far under the limit: the first one already missed.
constexpr double kAim = 0.92;

// The share of the progress bar of each render. A later render is lighter than the first, and
// when the first one fits the page leaves the bar before it would reach its end.
constexpr std::array<double, kMaxExtraRenders + 2> kProgressMarks{0.0, 0.7, 0.9, 1.0};

struct Measured {
  double drop;
  double log_size;
};

// The drop that should bring the last measured size to the aim, at the slope seen so far.
double corrected_drop(const std::vector<Measured>& measured, double goal) {
  const auto& last = measured.back();
  double k = 1.0;
  if (measured.size() >= 2) {
    const auto& before = measured[measured.size() - 2];
    if (last.drop - before.drop > 1e-9)
      k = std::clamp((before.log_size - last.log_size) / (last.drop - before.drop), 0.3, 3.0);
  }
  return last.drop + (last.log_size - goal) / k;
}

}  // namespace

asio::awaitable<std::expected<FittedExport, std::string>> export_within_limit(
    const AppContext& app, ConversionState& state, ExportOptions options, std::uint64_t max_bytes,
    std::uint64_t number, std::stop_token stop) {
  // As export_render takes it, so that a cancel also reaches the measure between two renders.
  if (!stop.stop_possible()) stop = app.export_requests().token();
  // Measured only once a render came out too heavy.
  std::optional<FitPath> path;
  const double goal = std::log(std::max(static_cast<double>(max_bytes) * kAim, 1.0));
  std::vector<Measured> measured;
  double drop = 0.0;
  ExportOptions current = options;
  std::optional<ConversionState::Export> running;  // one registration for the whole sequence

  for (int render = 0; render <= kMaxExtraRenders; ++render) {
    RenderBounds bounds{max_bytes, kProgressMarks[render], kProgressMarks[render + 1]};
    auto rendered = co_await export_render(app, state, current, bounds, running, number, stop);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    if (!rendered->over_limit)
      co_return FittedExport{rendered->bytes, current, !same_fit_settings(current, options),
                             rendered->damaged_source};

    if (!path) {
      auto order = co_await measured_fit_order(app, options, stop);
      if (stop.stop_requested() || running->cancelled()) co_return std::unexpected(kCancelled);
      path.emplace(options, order ? std::move(*order) : default_fit_order());
    }
    measured.push_back({drop, std::log(static_cast<double>(rendered->bytes))});
    double next = std::min(corrected_drop(measured, goal), path->length());
    ExportOptions lighter = path->at(next);
    // Rounding may give back the same settings: then go on to the next lighter ones.
    while (same_fit_settings(lighter, current) && next < path->length()) {
      next = std::min(next + 0.05, path->length());
      lighter = path->at(next);
    }
    if (same_fit_settings(lighter, current)) break;  // already at the floors
    drop = next;
    current = std::move(lighter);
  }
  co_return std::unexpected(kStillOverLimit);
}

void to_json(Json& json, const FittedExport& result) {
  json = {{"bytes", result.bytes}, {"options", result.options}, {"adjusted", result.adjusted}};
  if (result.damaged_source) json["damagedSource"] = true;
}

}  // namespace zelvo::core

#include "core/estimate/size_fit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "compat/stop_token.hpp"
#include "core/estimate/fit_order.hpp"
#include "core/estimate/fit_path.hpp"
#include "core/estimate/size_estimate.hpp"
#include "core/messages.hpp"

namespace zelvo::core {
namespace {

// The search aims a little under the limit, since the estimate is not the file, and takes any
// answer in the accepted band rather than spending another estimate on a closer one.
constexpr double kAim = 0.92;
constexpr double kAcceptLow = 0.80;
constexpr double kAcceptHigh = 0.97;
// Where the last try aims when every guess so far was too heavy.
constexpr double kSafeAim = 0.75;

struct Tried {
  double drop;
  double log_size;
  ExportOptions options;
  std::uint64_t estimate;
};

double log_size(std::uint64_t bytes) {
  return std::log(std::max<double>(static_cast<double>(bytes), 1.0));
}

// How fast ln(size) really falls per unit of predicted drop, between two measured points.
double slope(const Tried& a, const Tried& b) {
  if (std::abs(b.drop - a.drop) < 1e-9) return 1.0;
  return std::clamp((a.log_size - b.log_size) / (b.drop - a.drop), 0.3, 3.0);
}

// Where to measure next: between the closest points on either side of the goal when there are
// such, else on from the lightest point measured, at the slope seen so far.
double next_drop(const std::vector<Tried>& tried, double goal) {
  const Tried* over = nullptr;   // the largest drop still above the goal
  const Tried* under = nullptr;  // the smallest drop at or below it
  for (const auto& t : tried) {
    if (t.log_size > goal) {
      if (!over || t.drop > over->drop) over = &t;
    } else if (!under || t.drop < under->drop) {
      under = &t;
    }
  }
  if (over && under && under->drop > over->drop) {
    const double k = slope(*over, *under);
    return std::clamp(over->drop + (over->log_size - goal) / k, over->drop, under->drop);
  }
  const double k = tried.size() >= 2 ? slope(tried.front(), *over) : 1.0;
  return over->drop + (over->log_size - goal) / k;
}

}  // namespace

asio::awaitable<std::expected<SizeFit, std::string>> fit_output_size(
    const AppContext& app, ExportOptions options, std::uint64_t max_bytes,
    std::optional<std::uint64_t> known_estimate, std::stop_token stop) {
  std::expected<std::uint64_t, std::string> first = known_estimate.value_or(0);
  if (!known_estimate) first = co_await estimate_output_size(app, options, stop);
  if (!first) co_return std::unexpected(first.error());
  if (*first <= max_bytes) co_return SizeFit{std::move(options), *first, true};

  // Which setting to lower first, by what each costs in look per byte saved; the usual order
  // when the measure fails, since the search still guarantees the limit.
  auto order = co_await measured_fit_order(app, options, stop);
  if (stop.stop_requested()) co_return std::unexpected(kSuperseded);
  const FitPath path(options, order ? std::move(*order) : default_fit_order());
  const double limit = static_cast<double>(max_bytes);
  const double goal = std::log(std::max(limit * kAim, 1.0));
  std::vector<Tried> tried{{0.0, log_size(*first), options, *first}};
  std::optional<Tried> best;  // the largest estimate that fits

  auto seen = [&](const ExportOptions& candidate) {
    return std::any_of(tried.begin(), tried.end(),
                       [&](const Tried& t) { return same_fit_settings(t.options, candidate); });
  };
  const ExportOptions floors = path.at(path.length());
  const double safe_goal = std::log(std::max(limit * kSafeAim, 1.0));

  // The rounds after the last regular one only settle that even the floors are too heavy, so that
  // a "no" is always measured.
  for (int round = 0; round <= kMaxFitEstimates; ++round) {
    double drop = path.length();
    if (round == kMaxFitEstimates) {
      if (best || seen(floors)) break;
    } else {
      // Nothing fitted so far: the last regular try aims well under the limit.
      const bool last = round == kMaxFitEstimates - 1;
      drop = std::clamp(next_drop(tried, (!best && last) ? safe_goal : goal), 0.0, path.length());
    }
    ExportOptions candidate = path.at(drop);
    if (seen(candidate)) {  // rounding came back to a measured point
      if (best || seen(floors)) break;
      drop = path.length();
      candidate = floors;
    }

    auto estimate = co_await estimate_output_size(app, candidate, stop);
    if (!estimate) co_return std::unexpected(estimate.error());
    tried.push_back({drop, log_size(*estimate), candidate, *estimate});
    const double size = static_cast<double>(*estimate);
    if (size <= limit && (!best || *estimate > best->estimate)) best = tried.back();
    if (size <= limit * kAcceptHigh && size >= limit * kAcceptLow) break;
    if (drop >= path.length() && size > limit) break;  // even the floors are too heavy
  }

  if (best) co_return SizeFit{std::move(best->options), best->estimate, true};
  auto lightest = std::min_element(tried.begin(), tried.end(), [](const Tried& a, const Tried& b) {
    return a.estimate < b.estimate;
  });
  co_return SizeFit{std::move(lightest->options), lightest->estimate, false};
}

void to_json(Json& json, const SizeFit& fit) {
  json = {{"options", fit.options}, {"estimate", fit.estimate}, {"fits", fit.fits}};
}

}  // namespace zelvo::core

#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/estimate/fit_path.hpp"
#include "core/options/export_options.hpp"

namespace zelvo::core {

class AppContext;

// What lowering one setting costs: the look lost (SSIM against the source, at the user's width
// and frame rate) per ln(bytes) saved, on the same sample.
struct KnobCost {
  FitKnob knob;
  double ssim_lost;
  double log_bytes_saved;
  double per_byte() const;  // infinite when nothing is saved
};

// The order for a FitPath: our own engine's quality first, as its users expect of it, then the
// other settings from the cheapest in look per byte saved to the dearest.
std::vector<FitKnob> order_by_cost(const ExportOptions& options, std::vector<KnobCost> costs);

// Measures what lowering each setting that has room costs, on one sample in the middle of the
// selection rendered at the user's settings and with each setting lowered by about a third of
// the size alone, all at once, then orders them (order_by_cost). The renders and the
// comparisons each wait for a slot of the render queue; once `stop` is stopped they give up and
// the answer is kSuperseded.
asio::awaitable<std::expected<std::vector<FitKnob>, std::string>> measured_fit_order(
    const AppContext& app, const ExportOptions& options, std::stop_token stop = {});

// The SSIM ("All") that ffmpeg's ssim filter printed last in `log`.
std::optional<double> reported_ssim(std::string_view log);

}  // namespace zelvo::core

#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/options/export_options.hpp"

namespace zelvo::core {

// The lightest settings a fit may choose; a user's setting already below one stays as it is.
inline constexpr std::uint32_t kFloorColors = 64;
inline constexpr std::uint32_t kFloorFps = 10;
inline constexpr std::uint32_t kFloorWidth = 160;
inline constexpr std::uint32_t kFloorGifQuality = 30;

// The settings a fit may lower. Quality is our own GIF engine's alone, colours a GIF's alone.
enum class FitKnob { quality, colours, frame_rate, width };

// The order in which a fit lowers the settings when nothing was measured: the engine's quality,
// then colours, frame rate and width.
std::vector<FitKnob> default_fit_order();

// The road from the user's settings down to the floors, measured in the predicted drop of
// ln(size). The settings are lowered in `order`, so a position only touches a setting once the
// ones before it are at their floor; a setting the format does not have, or already at its
// floor, is passed by. Sizes scale roughly as quality^1, log2(colours)^1.3, fps^0.95 and
// width^1.8; measurements correct the rest.
class FitPath {
 public:
  explicit FitPath(const ExportOptions& user, std::vector<FitKnob> order = default_fit_order());

  // The predicted ln(size) drop at the floors; 0 when every setting is already there.
  double length() const;

  // The predicted ln(size) drop of one setting from the user's value to its floor; 0 for a
  // setting that does not apply.
  double room(FitKnob knob) const { return drops_[static_cast<std::size_t>(knob)]; }

  // The settings at `drop` (clamped to [0, length()]). Fields left untouched keep the user's
  // value exactly, even one out of range.
  ExportOptions at(double drop) const;

  // The user's settings with `knob` alone lowered by a predicted `drop` (at most its room).
  ExportOptions lowered(FitKnob knob, double drop) const;

 private:
  void lower(ExportOptions& o, FitKnob knob, double step) const;

  ExportOptions user_;
  std::vector<FitKnob> order_;
  std::uint32_t quality_, colors_, fps_, width_;  // the user's values as a render uses them
  std::array<double, 4> drops_{};                 // by FitKnob
};

// True when two option sets render alike in the settings a fit changes.
bool same_fit_settings(const ExportOptions& a, const ExportOptions& b);

}  // namespace zelvo::core

#pragma once

#include <cstdint>

#include "core/options/export_options.hpp"

namespace zelvo::core {

// The lightest settings a fit may choose; a user's setting already below one stays as it is.
inline constexpr std::uint32_t kFloorColors = 64;
inline constexpr std::uint32_t kFloorFps = 10;
inline constexpr std::uint32_t kFloorWidth = 160;

// The road from the user's settings down to the floors, measured in the predicted drop of
// ln(size). Colours go first (GIF only), then the frame rate, then the width, so a position
// only touches a setting once the ones before it are at their floor. Sizes scale roughly as
// log2(colours)^1.3, fps^0.95 and width^1.8; measurements correct the rest.
class FitPath {
 public:
  explicit FitPath(const ExportOptions& user);

  // The predicted ln(size) drop at the floors; 0 when every setting is already there.
  double length() const { return colour_drop_ + fps_drop_ + width_drop_; }

  // The settings at `drop` (clamped to [0, length()]). Fields left untouched keep the user's
  // value exactly, even one out of range.
  ExportOptions at(double drop) const;

 private:
  ExportOptions user_;
  std::uint32_t colors_, fps_, width_;  // the user's values as a render uses them
  double colour_drop_ = 0, fps_drop_ = 0, width_drop_ = 0;
};

// True when two option sets render alike in the three settings a fit changes.
bool same_fit_settings(const ExportOptions& a, const ExportOptions& b);

}  // namespace zelvo::core

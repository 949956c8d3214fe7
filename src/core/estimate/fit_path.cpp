#include "core/estimate/fit_path.hpp"

#include <algorithm>
#include <cmath>

#include "core/options/render_settings.hpp"

namespace zelvo::core {
namespace {

constexpr double kColourExponent = 1.3;
constexpr double kFpsExponent = 0.95;
constexpr double kWidthExponent = 1.8;

// The page's colour slider moves in steps of 16.
constexpr std::uint32_t kColourStep = 16;

}  // namespace

FitPath::FitPath(const ExportOptions& user)
    : user_(user),
      colors_(render_colors(user.colors)),
      fps_(render_fps(user.fps)),
      width_(render_width(user.width)) {
  if (user.format == OutputFormat::gif && colors_ > kFloorColors)
    colour_drop_ = kColourExponent * std::log(std::log2(colors_) / std::log2(kFloorColors));
  if (fps_ > kFloorFps) fps_drop_ = kFpsExponent * std::log(double(fps_) / kFloorFps);
  if (width_ > kFloorWidth) width_drop_ = kWidthExponent * std::log(double(width_) / kFloorWidth);
}

ExportOptions FitPath::at(double drop) const {
  ExportOptions o = user_;
  double left = std::clamp(std::isnan(drop) ? 0.0 : drop, 0.0, length());

  if (colour_drop_ > 0 && left > 0) {
    const double step = std::min(left, colour_drop_);
    left -= step;
    const double bits = std::log2(colors_) * std::exp(-step / kColourExponent);
    auto c = static_cast<std::uint32_t>(std::lround(std::exp2(bits) / kColourStep)) * kColourStep;
    c = std::clamp(c, kFloorColors, colors_);
    if (c != colors_) o.colors = c;
  }
  if (fps_drop_ > 0 && left > 0) {
    const double step = std::min(left, fps_drop_);
    left -= step;
    auto f = static_cast<std::uint32_t>(std::lround(fps_ * std::exp(-step / kFpsExponent)));
    f = std::clamp(f, kFloorFps, fps_);
    if (f != fps_) o.fps = f;
  }
  if (width_drop_ > 0 && left > 0) {
    const double step = std::min(left, width_drop_);
    // Even widths, like the heights ffmpeg derives from them.
    auto w = static_cast<std::uint32_t>(width_ * std::exp(-step / kWidthExponent)) / 2 * 2;
    w = std::clamp(w, kFloorWidth, width_);
    if (w != width_) o.width = w;
  }
  return o;
}

bool same_fit_settings(const ExportOptions& a, const ExportOptions& b) {
  const bool gif = a.format == OutputFormat::gif;
  return render_fps(a.fps) == render_fps(b.fps) && render_width(a.width) == render_width(b.width) &&
         (!gif || render_colors(a.colors) == render_colors(b.colors));
}

}  // namespace zelvo::core

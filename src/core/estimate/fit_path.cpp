/*
 * Maps a wanted drop in ln(size) to concrete export settings. The constructor works out how much
 * each setting can contribute before it reaches its floor; at() spends a drop over the settings in
 * order, and lowered() spends it on one alone. Both start from a copy of the user's options and
 * leave the rounding to lower().
 */
#include "core/estimate/fit_path.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/options/render_settings.hpp"

namespace zelvo::core {
namespace {

// With size going as value^exponent, a setting's drop is exponent * ln(value / floor), and lower()
// inverts this with value * exp(-step / exponent). The two must use the same constants.
constexpr double kQualityExponent = 1.0;
constexpr double kColourExponent = 1.3;
constexpr double kFpsExponent = 0.95;
constexpr double kWidthExponent = 1.8;

// The page's colour slider moves in steps of 16.
constexpr std::uint32_t kColourStep = 16;

bool own_engine(const ExportOptions& o) {
  return o.format == OutputFormat::gif && o.gif_engine == GifEngine::imagequant;
}

}  // namespace

std::vector<FitKnob> default_fit_order() {
  return {FitKnob::quality, FitKnob::colours, FitKnob::frame_rate, FitKnob::width};
}

FitPath::FitPath(const ExportOptions& user, std::vector<FitKnob> order)
    : user_(user),
      order_(std::move(order)),
      quality_(render_gif_quality(user.gif_quality)),
      colors_(render_colors(user.colors)),
      fps_(render_fps(user.fps)),
      width_(render_width(user.width)) {
  // A knob the order leaves out still comes, last, in the usual order.
  for (FitKnob knob : default_fit_order())
    if (std::find(order_.begin(), order_.end(), knob) == order_.end()) order_.push_back(knob);
  // Entries not set here stay 0, which marks the knob as unusable. A width of 480 gives 1.8 *
  // ln(480 / 160), about 1.98; 256 colours give 1.3 * ln(8 / 6), about 0.37, as colours count by
  // their bits.
  auto& d = drops_;
  if (own_engine(user) && quality_ > kFloorGifQuality)
    d[static_cast<std::size_t>(FitKnob::quality)] =
        kQualityExponent * std::log(double(quality_) / kFloorGifQuality);
  if (user.format == OutputFormat::gif && colors_ > kFloorColors)
    d[static_cast<std::size_t>(FitKnob::colours)] =
        kColourExponent * std::log(std::log2(colors_) / std::log2(kFloorColors));
  if (fps_ > kFloorFps)
    d[static_cast<std::size_t>(FitKnob::frame_rate)] =
        kFpsExponent * std::log(double(fps_) / kFloorFps);
  if (width_ > kFloorWidth)
    d[static_cast<std::size_t>(FitKnob::width)] =
        kWidthExponent * std::log(double(width_) / kFloorWidth);
}

double FitPath::length() const {
  return std::accumulate(drops_.begin(), drops_.end(), 0.0);
}

// Needs a knob with room: std::clamp requires the floor not to exceed the user's value, and both
// callers make sure of that.
void FitPath::lower(ExportOptions& o, FitKnob knob, double step) const {
  switch (knob) {
    case FitKnob::quality: {
      auto q =
          static_cast<std::uint32_t>(std::lround(quality_ * std::exp(-step / kQualityExponent)));
      q = std::clamp(q, kFloorGifQuality, quality_);
      if (q != quality_) o.gif_quality = q;
      break;
    }
    case FitKnob::colours: {
      // From 256 colours a step of 0.2 leaves about 6.86 bits, or 116 colours, which rounds to
      // 112.
      const double bits = std::log2(colors_) * std::exp(-step / kColourExponent);
      auto c = static_cast<std::uint32_t>(std::lround(std::exp2(bits) / kColourStep)) * kColourStep;
      c = std::clamp(c, kFloorColors, colors_);
      if (c != colors_) o.colors = c;
      break;
    }
    case FitKnob::frame_rate: {
      auto f = static_cast<std::uint32_t>(std::lround(fps_ * std::exp(-step / kFpsExponent)));
      f = std::clamp(f, kFloorFps, fps_);
      if (f != fps_) o.fps = f;
      break;
    }
    case FitKnob::width: {
      // Even widths, like the heights ffmpeg derives from them.
      auto w = static_cast<std::uint32_t>(width_ * std::exp(-step / kWidthExponent)) / 2 * 2;
      w = std::clamp(w, kFloorWidth, width_);
      if (w != width_) o.width = w;
      break;
    }
  }
}

ExportOptions FitPath::at(double drop) const {
  ExportOptions o = user_;
  // std::clamp would let a NaN through, so it is turned into 0 first.
  double left = std::clamp(std::isnan(drop) ? 0.0 : drop, 0.0, length());
  for (FitKnob knob : order_) {
    const double room = this->room(knob);
    if (room <= 0 || left <= 0) continue;
    // For a format other than GIF at 20 fps and width 480, a drop of 1.0 spends 0.66 on reaching
    // 10 fps; the remaining 0.34 brings the width to 396.
    const double step = std::min(left, room);
    left -= step;
    lower(o, knob, step);
  }
  return o;
}

ExportOptions FitPath::lowered(FitKnob knob, double drop) const {
  ExportOptions o = user_;
  const double step = std::clamp(std::isnan(drop) ? 0.0 : drop, 0.0, room(knob));
  if (step > 0) lower(o, knob, step);
  return o;
}

bool same_fit_settings(const ExportOptions& a, const ExportOptions& b) {
  // Only the format of `a` is looked at, so both sets are expected to share format and engine.
  const bool gif = a.format == OutputFormat::gif;
  return render_fps(a.fps) == render_fps(b.fps) && render_width(a.width) == render_width(b.width) &&
         (!gif || render_colors(a.colors) == render_colors(b.colors)) &&
         (!own_engine(a) || render_gif_quality(a.gif_quality) == render_gif_quality(b.gif_quality));
}

}  // namespace zelvo::core

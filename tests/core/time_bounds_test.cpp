#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/context/time_bounds.hpp"
#include "core/options/export_options.hpp"
#include "core/probe/render_work.hpp"
#include "core/probe/video_probe.hpp"

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

VideoDescription source(std::uint32_t width, std::uint32_t height, double fps) {
  VideoDescription d;
  d.width = width;
  d.height = height;
  d.fps = fps;
  return d;
}

ExportOptions output(std::uint32_t width, std::uint32_t fps) {
  ExportOptions options;
  options.width = width;
  options.fps = fps;
  return options;
}

// The product's bounds: a short render that stalls is stopped within minutes, while a long
// export, which takes minutes when honest, has hours; no work makes a bound shorter than the
// floor or without end.
TEST(TimeBounds, GrowWithTheWorkFromAGenerousFloor) {
  const TimeBounds bounds;
  const auto small = source(320, 240, 25), hd = source(1920, 1080, 30);
  EXPECT_LE(bounds.for_work(render_work(&small, output(160, 10), 1.0, 1.0)), 2min);
  EXPECT_GE(bounds.for_work(render_work(&small, output(160, 10), 1.0, 1.0)), bounds.floor());
  EXPECT_GE(bounds.for_export(render_work(&hd, output(1920, 30), 0, 600)), 2h);
  // Seeking far into a file may decode all of it first.
  EXPECT_GT(bounds.for_work(render_work(&hd, output(480, 15), 3000, 1)),
            bounds.for_work(render_work(&hd, output(480, 15), 0, 1)) + 10min);
  // An output larger than its source, or a source not described, weighs more.
  EXPECT_GT(bounds.for_work(render_work(&small, output(3840, 50), 0, 10)),
            bounds.for_work(render_work(&small, output(160, 10), 0, 10)));
  EXPECT_GT(bounds.for_work(render_work(nullptr, output(160, 10), 0, 10)),
            bounds.for_work(render_work(&small, output(160, 10), 0, 10)));

  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const RenderWork& odd :
       {RenderWork{kNan, kNan, kNan, kNan}, RenderWork{-5, -5, 30, 1e6}, RenderWork{0, 0, 0, 0}})
    EXPECT_EQ(bounds.for_work(odd), bounds.floor());
  const auto huge = bounds.for_export(RenderWork{kInf, 1e300, 1e300, 1e300});
  EXPECT_GT(huge, 24h);
  EXPECT_LT(huge, 1000 * 24h);
  EXPECT_GT(bounds.for_bytes(4e9), bounds.for_bytes(1e6));
}

}  // namespace
}  // namespace zelvo::core

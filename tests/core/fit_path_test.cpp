#include "core/estimate/fit_path.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

ExportOptions settings(OutputFormat format, std::uint32_t colors, std::uint32_t fps,
                       std::uint32_t width) {
  ExportOptions o;
  o.format = format;
  o.colors = colors;
  o.fps = fps;
  o.width = width;
  return o;
}

TEST(FitPath, LowersColoursThenFrameRateThenWidthDownToTheFloors) {
  const FitPath gif(settings(OutputFormat::gif, 256, 25, 480));
  std::uint32_t last_colors = 256, last_fps = 25, last_width = 480;
  for (double drop = 0; drop <= gif.length() + 0.5; drop += 0.05) {
    auto o = gif.at(drop);
    SCOPED_TRACE(drop);
    // Never raised, and a later setting moves only once the earlier ones are at their floor.
    EXPECT_LE(o.colors, last_colors);
    EXPECT_LE(o.fps, last_fps);
    EXPECT_LE(o.width, last_width);
    if (o.fps < 25) {
      EXPECT_EQ(o.colors, kFloorColors);
    }
    if (o.width < 480) {
      EXPECT_EQ(o.fps, kFloorFps);
    }
    EXPECT_EQ(o.colors % 16, 0u);
    EXPECT_EQ(o.width % 2, 0u);
    last_colors = o.colors, last_fps = o.fps, last_width = o.width;
  }
  EXPECT_TRUE(same_fit_settings(gif.at(gif.length()), settings(OutputFormat::gif, 64, 10, 160)));
  EXPECT_TRUE(same_fit_settings(gif.at(0), settings(OutputFormat::gif, 256, 25, 480)));
}

TEST(FitPath, SettingsAlreadyLightAreNeverTouched) {
  struct Case {
    const char* name;
    ExportOptions user;
    ExportOptions floors;  // at the end of the path
  };
  const Case cases[] = {
      {"all below the floors", settings(OutputFormat::gif, 32, 5, 120),
       settings(OutputFormat::gif, 32, 5, 120)},
      {"APNG ignores colours", settings(OutputFormat::apng, 256, 30, 800),
       settings(OutputFormat::apng, 256, 10, 160)},
      {"out of range values are read as a render reads them",
       settings(OutputFormat::gif, 1000, 0, 5000), settings(OutputFormat::gif, 64, 1, 160)},
      {"fewer colours than palettegen takes are the four a render uses",
       settings(OutputFormat::gif, 2, 5, 120), settings(OutputFormat::gif, 4, 5, 120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FitPath path(c.user);
    auto end = path.at(path.length());
    EXPECT_TRUE(same_fit_settings(end, c.floors))
        << end.colors << " " << end.fps << " " << end.width;
    // Untouched fields keep the exact value sent, out of range or not.
    auto start = path.at(0);
    EXPECT_EQ(start.colors, c.user.colors);
    EXPECT_EQ(start.fps, c.user.fps);
    EXPECT_EQ(start.width, c.user.width);
  }
  EXPECT_EQ(FitPath(settings(OutputFormat::gif, 64, 10, 160)).length(), 0.0);
}

}  // namespace
}  // namespace zelvo::core

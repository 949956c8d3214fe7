/*
 * Checks the path along which a GIF or APNG export's settings are lowered to make its file
 * smaller. A FitPath is built from the user's options and, if given, an order of settings;
 * at(drop) returns the options at that distance, from the user's own at 0 to the floors at
 * length(). The tests walk the distance in small steps, watch which setting moves, then check both
 * ends. order_by_cost turns costs per setting into such an order, and reported_ssim picks the
 * score out of ffmpeg's text.
 */
#include "core/estimate/fit_path.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/estimate/fit_order.hpp"

namespace zelvo::core {
namespace {

// Sets only the four fields the tests vary; the rest keep their defaults, so a test that depends
// on the GIF engine or quality has to set it afterwards.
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
  // Runs half a unit past length(), so a drop beyond the end has to keep the same rules as one on
  // the path.
  for (double drop = 0; drop <= gif.length() + 0.5; drop += 0.05) {
    auto o = gif.at(drop);
    SCOPED_TRACE(drop);
    // Never raised, and a later setting moves only once the earlier ones are at their floor.
    EXPECT_LE(o.colors, last_colors);
    EXPECT_LE(o.fps, last_fps);
    EXPECT_LE(o.width, last_width);
    // A rate below the starting 25 means the frame rate has begun to move, so colours must be
    // done. A width below 480 asks for the floor rate, which in turn brings this check into play.
    if (o.fps < 25) {
      EXPECT_EQ(o.colors, kFloorColors);
    }
    if (o.width < 480) {
      EXPECT_EQ(o.fps, kFloorFps);
    }
    // Colours go down in multiples of 16 and the width stays even, at every point and not just at
    // the ends.
    EXPECT_EQ(o.colors % 16, 0u);
    EXPECT_EQ(o.width % 2, 0u);
    last_colors = o.colors, last_fps = o.fps, last_width = o.width;
  }
  // The floors are written as numbers here, so changing a floor constant fails this line and not
  // only the code that uses it.
  EXPECT_TRUE(same_fit_settings(gif.at(gif.length()), settings(OutputFormat::gif, 64, 10, 160)));
  EXPECT_TRUE(same_fit_settings(gif.at(0), settings(OutputFormat::gif, 256, 25, 480)));
}

// Whatever the order, one setting moves at a time, and only once those before it are at their
// floors; quality is our own engine's alone.
TEST(FitPath, LowersTheSettingsInTheOrderGiven) {
  struct Case {
    const char* name;
    GifEngine engine;
    std::vector<FitKnob> order;
    std::vector<FitKnob> moving;  // the settings in the order they move
  };
  using K = FitKnob;
  const Case cases[] = {
      {"the usual order",
       GifEngine::palettegen,
       default_fit_order(),
       {K::colours, K::frame_rate, K::width}},
      {"width first",
       GifEngine::palettegen,
       {K::width, K::colours, K::frame_rate},
       {K::width, K::colours, K::frame_rate}},
      {"left out: last, in the usual order",
       GifEngine::palettegen,
       {K::frame_rate},
       {K::frame_rate, K::colours, K::width}},
      {"our own engine: quality first",
       GifEngine::imagequant,
       default_fit_order(),
       {K::quality, K::colours, K::frame_rate, K::width}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = settings(OutputFormat::gif, 256, 25, 480);
    user.gif_engine = c.engine;
    // Set for both engines, so that the palettegen cases can show that a quality they don't use is
    // left at 90.
    user.gif_quality = 90;
    const FitPath path(user, c.order);
    // Reads any setting as a double, which lets one loop compare all four.
    auto value = [](const ExportOptions& o, FitKnob knob) -> double {
      switch (knob) {
        case FitKnob::quality:
          return o.gif_quality;
        case FitKnob::colours:
          return o.colors;
        case FitKnob::frame_rate:
          return o.fps;
        case FitKnob::width:
          return o.width;
      }
      return 0;
    };
    auto floor = [](FitKnob knob) -> double {
      switch (knob) {
        case FitKnob::quality:
          return kFloorGifQuality;
        case FitKnob::colours:
          return kFloorColors;
        case FitKnob::frame_rate:
          return kFloorFps;
        case FitKnob::width:
          return kFloorWidth;
      }
      return 0;
    };
    for (double drop = 0; drop <= path.length() + 0.5; drop += 0.05) {
      SCOPED_TRACE(drop);
      const auto o = path.at(drop);
      // Looking one place back is enough: a width of 300 needs the rate at 10, and since 10 is
      // below 25 the same check then needs colours at 64. The first setting has none before it,
      // hence the start at 1.
      for (std::size_t i = 1; i < c.moving.size(); ++i)
        if (value(o, c.moving[i]) < value(user, c.moving[i])) {
          EXPECT_EQ(value(o, c.moving[i - 1]), floor(c.moving[i - 1]));
        }
    }
    const auto end = path.at(path.length());
    for (FitKnob knob : c.moving) EXPECT_EQ(value(end, knob), floor(knob));
    if (c.engine == GifEngine::palettegen) {
      EXPECT_EQ(end.gif_quality, 90u);
      EXPECT_EQ(path.room(FitKnob::quality), 0.0);
    }
  }
}

// The order follows look lost divided by size saved. In the first case that is 0.02/0.4 = 0.05 for
// frame rate, 0.05/0.4 = 0.125 for colours and 0.03/0.2 = 0.15 for width; sorting by loss alone
// would put width before colours.
TEST(FitOrder, CheapestLookPerByteFirstAndTheEnginesQualityBeforeAll) {
  using K = FitKnob;
  struct Case {
    const char* name;
    GifEngine engine;
    // Quality never has an entry here, yet it must lead the order for the imagequant engine.
    std::vector<KnobCost> costs;
    std::vector<K> order;
  };
  const Case cases[] = {
      {"cheapest first",
       GifEngine::palettegen,
       {{K::colours, 0.05, 0.4}, {K::frame_rate, 0.02, 0.4}, {K::width, 0.03, 0.2}},
       {K::frame_rate, K::colours, K::width}},
      {"saving nothing goes last, a gain in look costs nothing",
       GifEngine::palettegen,
       {{K::colours, 0.0, 0.0}, {K::frame_rate, 0.1, 0.3}, {K::width, -0.01, 0.3}},
       {K::width, K::frame_rate, K::colours}},
      {"bigger once lowered goes last",
       GifEngine::palettegen,
       {{K::width, 0.0, -0.2}, {K::colours, 0.3, 0.3}},
       {K::colours, K::width}},
      {"our own engine",
       GifEngine::imagequant,
       {{K::colours, 0.05, 0.4}, {K::width, 0.01, 0.4}},
       {K::quality, K::width, K::colours}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = settings(OutputFormat::gif, 256, 25, 480);
    user.gif_engine = c.engine;
    EXPECT_EQ(order_by_cost(user, c.costs), c.order);
  }
  // The figure wanted is the one after "All:", not a single channel's or the one in brackets. A
  // line without a score gives nullopt rather than 0.
  EXPECT_EQ(reported_ssim("[Parsed_ssim_4 @ 0x55] SSIM R:0.9 (1.0) G:0.8 (1.0) B:0.7 (1.0) "
                          "All:0.812345 (7.25)\n"),
            0.812345);
  EXPECT_EQ(reported_ssim("frame=   15 fps=0.0 q=-0.0 Lsize=N/A"), std::nullopt);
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
    // A setting already under its floor stays there: a rate of 0 is read as 1, which is below 10,
    // so the path ends at 1 and doesn't climb to the floor.
    auto end = path.at(path.length());
    EXPECT_TRUE(same_fit_settings(end, c.floors))
        << end.colors << " " << end.fps << " " << end.width;
    // Untouched fields keep the exact value sent, out of range or not.
    auto start = path.at(0);
    // Compared field by field with the raw input: at(0) has to return 1000 colours, 0 fps and 5000
    // px as sent, not the values a render would read them as.
    EXPECT_EQ(start.colors, c.user.colors);
    EXPECT_EQ(start.fps, c.user.fps);
    EXPECT_EQ(start.width, c.user.width);
  }
  EXPECT_EQ(FitPath(settings(OutputFormat::gif, 64, 10, 160)).length(), 0.0);
}

}  // namespace
}  // namespace zelvo::core

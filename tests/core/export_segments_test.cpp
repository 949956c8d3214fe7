#include "core/render/export_segments.hpp"
#include "core/export/segmented_export.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/conversion_args.hpp"

namespace zelvo::core {
namespace {

struct PlanCase {
  std::string name;
  OutputFormat format;
  bool apng_palette;
  std::uint32_t fps, width;
  double seconds;
  std::uint32_t parallel;
  bool decode_once;
  std::uint32_t expected_parts;  // 0: one run
};
void PrintTo(const PlanCase& c, std::ostream* os) {
  *os << c.name;
}

class PlanSegments : public ::testing::TestWithParam<PlanCase> {};

// Whatever the split, the parts cover the selection's frames once, in order, each starting on
// the frame grid, and each later part renders the end of the one before that the join drops.
TEST_P(PlanSegments, PartsCoverTheSelectionOnTheFrameGrid) {
  const auto& c = GetParam();
  ExportOptions options;
  options.format = c.format;
  options.apng_palette = c.apng_palette;
  options.fps = c.fps;
  options.width = c.width;
  const auto parts = plan_segments(options, c.seconds, c.parallel, c.decode_once);
  ASSERT_EQ(parts.size(), c.expected_parts);
  if (parts.empty()) return;

  const std::uint32_t step = frame_grid_step(c.fps);
  const std::uint32_t frames = selection_frames(options, c.seconds);
  std::uint32_t next = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE("part " + std::to_string(k));
    const RenderPart& part = parts[k];
    EXPECT_EQ(part.first_frame, next);
    EXPECT_EQ(part.first_frame % step, 0u);
    EXPECT_EQ(part.lead_frames, k == 0 ? 0 : step);
    const std::uint32_t kept = k == 0 ? 0 : c.format == OutputFormat::gif ? 1 : step;
    EXPECT_EQ(part.kept_lead, kept);
    if (k + 1 == parts.size()) {
      EXPECT_FALSE(part.frame_count);
      // The last part still holds frames of its own.
      EXPECT_GE(frames - part.first_frame, 2u);
    } else {
      ASSERT_TRUE(part.frame_count);
      EXPECT_GE(*part.frame_count, step);
      next = part.first_frame + *part.frame_count;
      EXPECT_EQ(part.final_delay.has_value(), c.format == OutputFormat::gif);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanSegments,
    ::testing::Values(
        PlanCase{"LongGifOnEveryCore", OutputFormat::gif, false, 15, 480, 120, 15, true, 15},
        // 60 frames of heavy work: short parts, on the grid of 3 frames.
        PlanCase{"WideGifInShortParts", OutputFormat::gif, false, 15, 1920, 4, 15, true, 10},
        PlanCase{"ShortGifKeepsOneRun", OutputFormat::gif, false, 15, 480, 1, 15, true, 0},
        // A palette decoded twice costs what two parts save.
        PlanCase{"PaletteDecodedTwiceNeedsThreeParts", OutputFormat::gif, false, 15, 480, 60, 2,
                 false, 0},
        PlanCase{"PaletteDecodedOnceSplitsInTwo", OutputFormat::gif, false, 15, 480, 60, 2, true,
                 2},
        PlanCase{"ApngAtTwentyFourFps", OutputFormat::apng, false, 24, 480, 30, 8, false, 8},
        PlanCase{"ApngPaletteOnTwoCores", OutputFormat::apng, true, 25, 480, 30, 2, true, 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo::core

namespace zelvo::test {
namespace {

// The bar gives the pass before the parts its part of the time, as measured here: seconds of
// that pass alone, then of every part's work on one core, shared by the parts side by side.
TEST(SplitProgress, ThePassBeforeThePartsWeighsItsPartOfTheTime) {
  struct Case {
    const char* source;
    bool decode_once;
    std::size_t parts;
    double first_pass, parts_work;
    bool full_colour = false;
  } cases[] = {
      {"720p with grain to 480 px", true, 4, 11.8, 5.0},
      {"720p with grain to 960 px", true, 4, 29.9, 17.5},
      {"clean 1080p to 480 px", true, 2, 2.2, 1.55},
      {"clean 1080p to 960 px", true, 8, 4.3, 5.0},
      {"720p with grain to 480 px, decoded twice", false, 4, 11.8, 10.0},
      {"clean 1080p to 960 px, decoded twice", false, 2, 4.3, 6.8},
      {"1080p with grain to 480 px, full colour", true, 4, 2.1, 18.0, true},
      {"1080p with grain to 480 px, full colour seeking", false, 4, 0, 18.0, true},
  };
  for (const auto& c : cases) {
    const double parts_time = c.parts_work / static_cast<double>(c.parts);
    const double measured = c.first_pass / (c.first_pass + parts_time);
    EXPECT_NEAR(core::first_pass_share(c.decode_once, c.parts, c.full_colour), measured, 0.1)
        << c.source << ", " << c.parts << " parts";
  }
}

}  // namespace
}  // namespace zelvo::test

#include "core/export_segments.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/conversion_args.hpp"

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

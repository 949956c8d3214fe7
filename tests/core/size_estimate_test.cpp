/*
 * Checks how the byte size of an animation is predicted, first as plain arithmetic and then
 * through commands sent over BridgeClient. The arithmetic tests fix the numbers by hand: how long
 * samples are, where they start, and how their bytes scale up to the whole selection. The later
 * tests put a wrapper script in ffmpeg's place, which leaves its arguments in a scratch directory,
 * so they can tell which renders a command started. That directory is the state shared between
 * wrapper and test, so a log has to be read before another command adds to it. Where an export
 * follows, its real size is the yardstick for the estimate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge_client.hpp"
#include "core/estimate/size_estimate.hpp"
#include "core/options/render_settings.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using core::ExportOptions;

// Does not check the order or the values, so reversed, empty and NaN selections reach the code
// under test unchanged. The other options keep their defaults.
ExportOptions selection(double start, double end) {
  ExportOptions options;
  options.start = start;
  options.end = end;
  return options;
}

TEST(EstimateArithmetic, ExtrapolatesFromTheSamples) {
  struct Case {
    const char* name;
    // `clips` is the total bytes of three sample clips, `frames` the total bytes of the three
    // single frames that open them.
    std::uint64_t clips, frames;
    std::uint32_t frame_rate;
    double duration;
    std::uint64_t expected;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Worked example: a first frame averages 120000 / 3 = 40000 bytes. Three one-second clips at 15
  // fps hold 3 * 14 = 42 later frames, so each of those costs (900000 - 120000) / 42 = 18571.43.
  // Ten seconds are 150 frames: 40000 + 149 * 18571.43 = 2807142.86, cut down to 2807142. The
  // other rows fix the edges: a negative difference counts as zero, at least one frame is assumed,
  // NaN gives 0 and an overflow stops at the largest value.
  const Case cases[] = {
      {"worked example", 900000, 120000, 15, 10.0, 2807142},
      {"frames larger than clips: one frame's mean", 300, 3000, 15, 10.0, 1000},
      {"one frame per second", 9000, 3000, 1, 5.0, 4 * 6000 / 3 + 1000},
      {"shorter than one frame", 9000, 3000, 1, 0.5, 1000},
      {"nothing rendered", 0, 0, 15, 10.0, 0},
      {"not a number", 9000, 3000, 15, std::nan(""), 0},
      {"beyond 64 bits", kMax, 0, 50, 1e30, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::extrapolate_size(c.clips, c.frames, c.frame_rate, c.duration), c.expected);
  }
  // Half-second clips at 15 fps hold 8 frames each, 7 after their first: the worked example's
  // bytes per frame from fewer frames.
  EXPECT_EQ(core::extrapolate_size(510000, 120000, 15, 10.0, 0.5), 2807142u);
}

TEST(EstimateArithmetic, SamplesFollowTheirWork) {
  struct Case {
    const char* name;
    std::uint32_t width, fps;
    double seconds;
  };
  // The expected values follow 480 * 480 * 15 / (width * width * fps), held between 0.5 and 1
  // second. At 640 px and 10 fps that is 3456000 / 4096000 = 0.84375; at 1920 px and 15 fps it
  // would be 0.0625, so the lower bound applies.
  const Case cases[] = {
      {"480 px at 15 fps", 480, 15, 1.0},
      {"480 px at 30 fps", 480, 30, 0.5},
      {"640 px at 10 fps", 640, 10, 0.84375},
      {"1920 px: the shortest", 1920, 15, 0.5},
      {"240 px: never longer than a second", 240, 10, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportOptions options;
    options.width = c.width;
    options.fps = c.fps;
    EXPECT_DOUBLE_EQ(core::sample_seconds(options), c.seconds);
  }
}

TEST(EstimateArithmetic, DurationFrameRateAndSampleTimes) {
  EXPECT_DOUBLE_EQ(core::selection_duration(selection(2, 12)), 10.0);
  // Empty, reversed, very short and NaN selections all come out as 0.1 s, so later steps get a
  // positive duration.
  EXPECT_DOUBLE_EQ(core::selection_duration(selection(5, 5)), 0.1);
  EXPECT_DOUBLE_EQ(core::selection_duration(selection(5, 1)), 0.1);
  EXPECT_DOUBLE_EQ(core::selection_duration(selection(0, 0.05)), 0.1);
  EXPECT_DOUBLE_EQ(core::selection_duration(selection(0, std::nan(""))), 0.1);

  // The frame rate is held between 1 and 50.
  EXPECT_EQ(core::render_fps(0), 1u);
  EXPECT_EQ(core::render_fps(15), 15u);
  EXPECT_EQ(core::render_fps(51), 50u);

  // With one-second samples, the first starts with the selection, the last ends with it and the
  // second lies halfway: 2, 2 + (10 - 1) / 2 = 6.5, and 12 - 1 = 11.
  auto worked = core::sample_starts(selection(2, 12));
  EXPECT_DOUBLE_EQ(worked[0], 2.0);
  EXPECT_DOUBLE_EQ(worked[1], 6.5);
  EXPECT_DOUBLE_EQ(worked[2], 11.0);
  auto just_long = core::sample_starts(selection(4, 7.01));
  EXPECT_DOUBLE_EQ(just_long[0], 4.0);
  // 7.01 has no exact binary form, hence a tolerance here.
  EXPECT_NEAR(just_long[1], 5.005, 1e-12);
  EXPECT_NEAR(just_long[2], 6.01, 1e-12);
}

// One render as the wrapper saw it: -ss, -t, and whether it was a single frame.
using Render = std::tuple<std::string, std::string, bool>;

// Logs each run's arguments to <dir>/<pid>.args and runs the real ffmpeg; runs whose "-ss" is
// `fail_at` exit 1 at once. After a run ends, <pid>.done appears.
void write_logging_ffmpeg(const fs::path& dir, const std::string& fail_at = "none") {
  // The arguments are written before the check for `fail_at`, so a failing run still leaves its
  // .args file but no .done. The real ffmpeg is run as a child, not with exec, because the script
  // must go on afterwards to create .done and pass on the exit code.
  write_fake_ffmpeg(dir, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.string() +
                             "/'$$.args\n"
                             "prev=\nfor a; do\n"
                             "  if [ \"$prev\" = -ss ] && [ \"$a\" = '" +
                             fail_at +
                             "' ]; then exit 1; fi\n"
                             "  prev=$a\ndone\n'" +
                             real_ffmpeg().string() + "' \"$@\"\nrc=$?\ntouch '" + dir.string() +
                             "/'$$.done\nexit $rc\n");
}

// Turns the .args files, one argument per line, back into renders. They are sorted because file
// names come from process ids, which say nothing about the order of the samples.
std::vector<Render> logged_renders(const fs::path& dir) {
  std::vector<Render> renders;
  for (const auto& name : directory_entries(dir)) {
    if (!name.ends_with(".args")) continue;
    std::vector<std::string> args = read_lines(dir / name);
    // Runs that only describe the source are no renders.
    if (std::find(args.begin(), args.end(), "-filter_complex") == args.end()) continue;
    // Gives the argument after the first `key`, or an empty string when the key is absent or comes
    // last.
    auto after = [&](const std::string& key) {
      auto it = std::find(args.begin(), args.end(), key);
      return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
    };
    renders.emplace_back(after("-ss"), after("-t"), after("-frames:v") == "1");
  }
  std::sort(renders.begin(), renders.end());
  return renders;
}

TEST(Estimate, ShortSelectionsRenderWholeAndLongOnesSample) {
  struct Case {
    const char* name;
    double start, end;
    int width;
    std::vector<Render> renders;  // sorted
  };
  // A sampled selection needs six renders: at each of three starts, a clip and a single frame with
  // the same -ss and -t. For 3.5 s with one-second clips the starts are 0, (3.5 - 1) / 2 = 1.25
  // and 2.5; with half-second clips they are 0, 1.5 and 3. In the sorted list the clip comes
  // before its frame, as false sorts before true.
  const std::vector<Case> cases{
      {"exactly 3 s", 0.0, 3.0, 160, {{"0.000", "3.000", false}}},
      {"end before start", 1.0, 0.5, 160, {{"1.000", "0.100", false}}},
      // Its samples would render 33 frames, more than the export's 30.
      {"3.01 s", 0.0, 3.01, 160, {{"0.000", "3.010", false}}},
      // Wide frames: shorter samples.
      {"3.5 s at 960 px",
       0.0,
       3.5,
       960,
       {{"0.000", "0.500", false},
        {"0.000", "0.500", true},
        {"1.500", "0.500", false},
        {"1.500", "0.500", true},
        {"3.000", "0.500", false},
        {"3.000", "0.500", true}}},
      {"3.5 s",
       0.0,
       3.5,
       160,
       {{"0.000", "1.000", false},
        {"0.000", "1.000", true},
        {"1.250", "1.000", false},
        {"1.250", "1.000", true},
        {"2.500", "1.000", false},
        {"2.500", "1.000", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the runs of one case out of the next one's log.
    ScratchDir tools;
    write_logging_ffmpeg(tools.path());
    Json options = render_options(fixture_clip("h264"), "gif");
    options["start"] = c.start;
    options["end"] = c.end;
    options["width"] = c.width;
    BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(tools.path()));
    Json answer = bridge.call("estimate_output_size", {{"options", options}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_TRUE(answer["ok"].is_number_unsigned()) << answer.dump();
    EXPECT_GT(answer["ok"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(logged_renders(tools.path()), c.renders);
  }
}

// A short selection is rendered as the export renders it, split over the cores where the
// export splits it, so its estimate is the export's size.
TEST(Estimate, ShortSelectionIsTheExportSize) {
  struct Case {
    const char* name;
    double start, end;
    int fps, width;
    bool split;
  };
  const Case cases[] = {
      {"one run", 0.5, 3.0, 10, 160, false},
      {"split over the cores", 0.0, 3.0, 25, 640, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch, tools;
    write_logging_ffmpeg(tools.path());
    Json options = render_options(fixture_clip("h264"), "gif");
    options.update(Json{{"start", c.start}, {"end", c.end}, {"fps", c.fps}, {"width", c.width}});
    BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(tools.path()));
    Json estimate = bridge.call("estimate_output_size", {{"options", options}});
    // The estimate's progress is nobody's: no event came.
    for (const auto& message : bridge.messages())
      EXPECT_FALSE(message.contains("event")) << message.dump();
    // A palette pass and parts, each with a seek of its own.
    auto renders = logged_renders(tools.path());
    // Repeated seeks count once, so more than one distinct -ss value means that the work was split
    // over different parts of the selection.
    std::vector<std::string> seeks;
    for (const auto& render : renders) seeks.push_back(std::get<0>(render));
    std::sort(seeks.begin(), seeks.end());
    seeks.erase(std::unique(seeks.begin(), seeks.end()), seeks.end());
    EXPECT_EQ(seeks.size() > 1, c.split) << ::testing::PrintToString(renders);
    // The export uses the same wrapper and would add its own runs to the log, so it starts only
    // after the estimate's renders have been read.
    options["output"] = (scratch / "out.gif").string();
    Json exported = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(exported.contains("ok")) << exported.dump();
    EXPECT_EQ(estimate["ok"], exported["ok"]);
  }
}

// With our own GIF engine the estimate measures the engine's bytes, at the quality asked for,
// whether it samples the selection or renders it whole.
TEST(Estimate, FollowsTheGifEngine) {
  struct Case {
    const char* name;
    double start, end;
    int quality;
    // With 0.0 the two sizes must be equal. The sampled cases may differ by 15 percent, as they
    // last 4 s and are extrapolated, while the whole one lasts 2 s.
    double tolerance;  // of the export's size
  };
  const Case cases[] = {
      {"sampled, rough", 0.5, 4.5, 20, 0.15},
      {"sampled, fine", 0.5, 4.5, 100, 0.15},
      {"whole", 1.0, 3.0, 50, 0.0},
  };
  ScratchDir scratch;
  BridgeClient bridge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json options = render_options(fixture_clip("noisy_motion"), "gif");
    options.update(Json{{"start", c.start},
                        {"end", c.end},
                        {"width", 240},
                        {"gifEngine", "imagequant"},
                        {"gifQuality", c.quality}});
    Json estimate = bridge.call("estimate_output_size", {{"options", options}});
    ASSERT_TRUE(estimate.contains("ok")) << estimate.dump();
    options["output"] = (scratch / "out.gif").string();
    Json exported = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(exported.contains("ok")) << exported.dump();
    const double size = exported["ok"].get<double>();
    EXPECT_NEAR(estimate["ok"].get<double>(), size, size * c.tolerance);
  }
}

TEST(Estimate, FailingFirstSampleIsReportedAndTheOthersStillCleanUp) {
  ScratchDir tools, tmp;
  // The selection starts at 0.5, so both renders of the first sample, clip and single frame, match
  // this seek and fail.
  write_logging_ffmpeg(tools.path(), "0.500");
  Json options = render_options(fixture_clip("h264"), "apng");
  options["start"] = 0.5;
  options["end"] = 4.0;
  BridgeClient bridge(
      BridgeOptions().with_env("TMPDIR", tmp.path().string()).with_ffmpeg_dir(tools.path()));
  Json answer = bridge.call("estimate_output_size", {{"options", options}});
  EXPECT_EQ(answer.value("error", ""), "Encodage de l'extrait impossible.");

  // The four later samples run to their end on their own; then nothing of theirs is left.
  // (One more run describes the source before the samples.)
  auto done = [&] {
    auto names = directory_entries(tools.path());
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& n) { return n.ends_with(".done"); });
  };
  // The error can be answered while later samples still run, so this polls for up to 30 s. Five
  // are expected: the two renders at each of the two later starts, plus the run that describes the
  // source.
  for (int i = 0; i < 3000 && done() < 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done(), 5);
  // Six, not four, because the two failing renders logged their arguments before they exited.
  EXPECT_EQ(logged_renders(tools.path()).size(), 6u);
  auto dirs = private_temp_dirs(tmp.path());
  ASSERT_EQ(dirs.size(), 1u);
  // A .done file only shows that ffmpeg has ended; removing its output may come a little later, so
  // this waits up to 5 s more.
  for (int i = 0; i < 500 && !directory_entries(dirs[0]).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(directory_entries(dirs[0]).empty());
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace zelvo::test

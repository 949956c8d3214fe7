#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

// A picture as 32x24 RGB bytes, for comparing what two renders show.
std::string small_rgb(const std::vector<std::string>& input_args) {
  ScratchDir scratch;
  const fs::path out = scratch / "frame.rgb";
  std::vector<std::string> args = input_args;
  args.insert(args.end(), {"-frames:v", "1", "-s", "32x24", "-pix_fmt", "rgb24", "-f", "rawvideo",
                           out.string()});
  if (!run_ffmpeg(args)) return {};
  return read_file(out);
}

// The source's frame that a player shows at `time` (decoded from the start, no seek).
std::string source_frame(const fs::path& clip, double time) {
  return small_rgb({"-i", clip.string(), "-ss", std::to_string(time)});
}

std::string first_frame_of(const std::string& animation) {
  ScratchDir scratch;
  const bool gif = animation.starts_with("GIF");
  const fs::path file = scratch / (gif ? "a.gif" : "a.png");
  write_file(file, animation);
  return small_rgb({"-i", file.string()});
}

double mean_difference(const std::string& a, const std::string& b) {
  if (a.empty() || a.size() != b.size()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
  return sum / a.size();
}

// True when `shown` is plainly the source's frame at `expected` and not the one at `other`.
::testing::AssertionResult shows_frame(const std::string& shown, const fs::path& clip,
                                       double expected, double other) {
  const double near = mean_difference(shown, source_frame(clip, expected));
  const double far = mean_difference(shown, source_frame(clip, other));
  if (near < 12 && near < far / 2) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "difference to the frame at " << expected << ": " << near
                                       << ", to the one at " << other << ": " << far;
}

std::string preview_image(BridgeClient& bridge, const Json& options, double time) {
  Json answer = bridge.call("render_preview_frame", {{"options", options}, {"time", time}});
  if (!answer.contains("ok")) {
    ADD_FAILURE() << "at " << time << ": " << answer.dump();
    return {};
  }
  const std::string url = answer["ok"].get<std::string>();
  return base64_decode(url.substr(url.find(',') + 1));
}

// The preview at a time shows what a player shows there: the last frame that starts at or
// before it, also after the last frame's start and between the frames of a sparse video.
TEST(EndOfVideo, PreviewShowsTheFrameOnScreenAtThatTime) {
  struct Case {
    const char* clip;
    double time;
    double shown;  // start of the frame on screen
    double next;   // a frame that must not be shown instead
  };
  const Case cases[] = {
      // Video until 1.96 s, sound until 4 s: the page may ask up to 3.95 s.
      {"audio_outlasts_video", 3.95, 1.96, 1.0},
      {"audio_outlasts_video", 2.5, 1.96, 1.0},
      {"audio_outlasts_video", 1.98, 1.96, 1.0},
      // One frame a second: between frames, the earlier one; after the last, the last.
      {"one_fps", 2.5, 2.0, 3.0},
      {"one_fps", 4.95, 4.0, 3.0},
      {"one_fps", 3.0, 3.0, 2.0},
  };
  BridgeClient bridge;
  for (const char* format : {"gif", "apng"}) {
    for (const auto& c : cases) {
      // APNG takes the same path: two of the cases suffice for it.
      if (format == std::string("apng") && c.time != 3.95 && c.time != 2.5) continue;
      SCOPED_TRACE(std::string(format) + " " + c.clip + " at " + std::to_string(c.time));
      const fs::path clip = fixture_clip(c.clip);
      Json options = render_options(clip, format);
      options["width"] = 32;
      const std::string image = preview_image(bridge, options, c.time);
      ASSERT_FALSE(image.empty());
      EXPECT_TRUE(shows_frame(first_frame_of(image), clip, c.shown, c.next));
    }
  }
}

// An export that starts at a time begins with the frame on screen there, and one whose whole
// selection lies after the last frame's start holds that frame instead of failing.
TEST(EndOfVideo, ExportBeginsWithTheFrameOnScreenAtItsStart) {
  struct Case {
    const char* clip;
    const char* format;
    double start, end;
    double shown, next;
  };
  const Case cases[] = {
      {"audio_outlasts_video", "gif", 2.5, 3.9, 1.96, 1.0},
      {"audio_outlasts_video", "apng", 3.0, 3.95, 1.96, 1.0},
      {"one_fps", "gif", 2.5, 4.0, 2.0, 3.0},
  };
  BridgeClient bridge;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.clip + " from " + std::to_string(c.start));
    ScratchDir scratch;
    const fs::path clip = fixture_clip(c.clip);
    const fs::path output =
        scratch / (std::string("out.") + (c.format == std::string("gif") ? "gif" : "png"));
    Json options = render_options(clip, c.format);
    options.update(
        {{"start", c.start}, {"end", c.end}, {"width", 32}, {"output", output.string()}});
    Json answer = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const std::string animation = read_file(output);
    ASSERT_GE(parse_animation(animation)->frames, 1u);
    EXPECT_TRUE(shows_frame(first_frame_of(animation), clip, c.shown, c.next));

    // The estimate of the same selection is a number, not a failure.
    Json estimate = bridge.call("estimate_output_size", {{"options", options}});
    ASSERT_TRUE(estimate.contains("ok")) << estimate.dump();
    if (c.end - c.start <= 3.0) {
      EXPECT_EQ(estimate["ok"], answer["ok"]) << "short path";
    }
  }
}

// Samples of a long selection past the last frame still give the editor a number.
TEST(EndOfVideo, EstimateWhoseLaterSamplesHoldNoFrameIsStillANumber) {
  BridgeClient bridge;
  for (const char* format : {"gif", "apng"}) {
    SCOPED_TRACE(format);
    Json options = render_options(fixture_clip("audio_outlasts_video"), format);
    options.update({{"start", 0.3}, {"end", 3.95}});  // samples at 0.3, 1.625 and 2.95
    Json estimate = bridge.call("estimate_output_size", {{"options", options}});
    ASSERT_TRUE(estimate.contains("ok")) << estimate.dump();
    EXPECT_GT(estimate["ok"].get<std::uint64_t>(), 0u);
  }
}

}  // namespace
}  // namespace zelvo::test

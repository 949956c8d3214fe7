#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/probe/video_probe.hpp"
#include "core_test_context.hpp"
#include "test_support.hpp"

namespace zelvo::core {
namespace {

// Probes of real files, through the real ffmpeg, each leaving no temporary file behind.
class ProbeFiles : public testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::expected<VideoInfo, std::string> probe(const std::string& path) {
    test::CoreContext ctx(test::ffmpeg_dir());
    auto info = ctx.run(probe_video(ctx.app, path));
    for (const auto& dir : test::directory_entries(tmp.path()))
      if (dir.starts_with("zelvo-gif-")) {
        EXPECT_TRUE(test::directory_entries(tmp / dir).empty()) << "left in " << dir;
      }
    return info;
  }

  test::ScratchDir tmp;
};

TEST_F(ProbeFiles, RealClips) {
  struct Case {
    std::string kind;
    double duration;
    std::uint32_t width, height;
    double fps;
    bool has_alpha, alpha_unsupported;
  };
  const std::vector<Case> cases = {
      {"h264", 4, 320, 240, 25, false, false},
      {"rotated", 4, 240, 320, 25, false, false},
      {"alpha_mov", 1, 128, 96, 10, true, false},
      // ffmpeg's own VP8 and VP9 decoders drop the alpha plane; libvpx's keep it.
      {"vp9_alpha", 3, 160, 120, 24, true, false},
      {"vp8_alpha", 3, 160, 120, 24, true, false},
      // Declared, but no decoder finds any: the page says the APNG will be opaque.
      {"webm_alpha_tag_only", 1, 64, 48, 10, false, true},
      // Its title and comment hold lines like ffmpeg's own description of another video.
      {"spoofing_metadata", 3, 640, 360, 10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto info = probe(test::fixture_clip(c.kind));
    ASSERT_TRUE(info) << info.error();
    EXPECT_NEAR(info->duration, c.duration, 0.05);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_DOUBLE_EQ(info->fps, c.fps);
    EXPECT_EQ(info->has_alpha, c.has_alpha);
    EXPECT_EQ(info->alpha_unsupported, c.alpha_unsupported);
  }
}

// PNG and APNG files state no duration ("Duration: N/A"); the probe decodes them to learn it.
TEST_F(ProbeFiles, ImagesWithoutAStatedDuration) {
  test::ScratchDir files;
  const struct {
    std::string name;
    std::vector<std::string> make;
    double duration, fps;
  } cases[] = {
      {"still.png",
       {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "1"},
       0.04,
       25},
      {"anim.apng",
       {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-plays", "0", "-f", "apng"},
       1.0,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.make;
    args.push_back((files / c.name).string());
    ASSERT_TRUE(test::run_ffmpeg(args));
    auto info = probe((files / c.name).string());
    ASSERT_TRUE(info) << info.error();
    EXPECT_NEAR(info->duration, c.duration, 0.001);
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->height, 48u);
    EXPECT_DOUBLE_EQ(info->fps, c.fps);
  }
}

TEST_F(ProbeFiles, UnreadableInputsGiveTheFrenchText) {
  test::ScratchDir files;
  test::write_file(files / "notes.mp4", "this is not a video\n");
  for (std::string path : {test::fixture_clip("audio_only").string(),
                           (files / "missing.mp4").string(), (files / "notes.mp4").string()}) {
    auto info = probe(path);
    ASSERT_FALSE(info) << path;
    EXPECT_EQ(info.error(), "Format vidéo non reconnu ou non pris en charge.") << path;
  }
}

}  // namespace
}  // namespace zelvo::core

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "decoded_frames.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

// The first picture of an animation as RGB bytes.
std::string first_rgb_frame(const std::string& animation) {
  ScratchDir scratch;
  const fs::path file = scratch / (animation.starts_with("GIF") ? "a.gif" : "a.png");
  const fs::path out = scratch / "frame.rgb";
  write_file(file, animation);
  if (!run_ffmpeg({"-i", file.string(), "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo",
                   out.string()}))
    return {};
  return read_file(out);
}

// Sync samples every second, but only the first frame of the file is a key frame: a seek lands
// on a frame that cannot be decoded on its own. The preview, and the first frame of an export
// however it is split into runs, are still the picture a decode from the start shows there.
TEST(FalseSyncPoints, RendersAfterASeekShowWhatADecodeFromTheStartShows) {
  struct Case {
    const char* name;
    const char* format;
    int width;
    int fps;
    bool export_it;
    bool huge_picture;  // 3840 px, shrunk to 48 by the ffmpeg in front: two runs, one CPU
    const char* clean = "one_key_frame";
    const char* broken = "false_sync_points";
  };
  const Case cases[] = {
      {"GIF preview", "gif", 160, 10, false, false},
      {"APNG preview", "apng", 160, 10, false, false},
      {"GIF export in one run", "gif", 160, 10, true, false},
      {"APNG export in one run", "apng", 160, 10, true, false},
      {"GIF export in parts after a palette pass", "gif", 960, 25, true, false},
      {"GIF export through a palette file", "gif", 3840, 2, true, true},
      // The decoder prints nothing and shows the next key frame: the frame comes late.
      {"GIF preview between key frames", "gif", 160, 10, false, false, "two_second_gops",
       "false_sync_between_keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same packets with their one sync sample: every seek there decodes from the start.
    std::string first_frames[2];
    for (int broken = 0; broken < 2; ++broken) {
      ScratchDir scratch, tools;
      BridgeOptions bridge_options;
      if (c.huge_picture) {
        write_fake_ffmpeg(tools.path(),
                          "#!/bin/sh\nfor a; do shift; set -- \"$@\" \"$(printf "
                          "'%s' \"$a\" | sed 's/scale=3840:/scale=48:/')\"; "
                          "done\nexec '" +
                              real_ffmpeg().string() + "' \"$@\"\n");
        bridge_options.with_ffmpeg_dir(tools.path());
        bridge_options.wrapper = {"/usr/bin/taskset", "-c", "0"};
      }
      BridgeClient bridge(bridge_options);
      Json options = render_options(fixture_clip(broken ? c.broken : c.clean), c.format);
      options.update({{"start", 5.0}, {"end", 7.0}, {"fps", c.fps}, {"width", c.width}});
      std::string animation;
      if (c.export_it) {
        const fs::path output = scratch / (c.format == std::string("gif") ? "out.gif" : "out.png");
        options["output"] = output.string();
        Json answer = bridge.call("export_animation", {{"options", options}});
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        animation = read_file(output);
        EXPECT_EQ(parse_animation(animation)->frames, c.fps * 2u);
      } else {
        Json answer = bridge.call("render_preview_frame", {{"options", options}, {"time", 5.0}});
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        const std::string url = answer["ok"].get<std::string>();
        animation = base64_decode(url.substr(url.find(',') + 1));
      }
      first_frames[broken] = first_rgb_frame(animation);
      ASSERT_FALSE(first_frames[broken].empty());
    }
    const double db = psnr(first_frames[0], first_frames[1]);
    RecordProperty(std::string("psnr ") + c.name, std::to_string(db));
    EXPECT_GE(db, 40.0);
  }
}

// The estimate's samples all start past a false sync point; they must measure the real
// pictures, not whatever a broken decode leaves.
TEST(FalseSyncPoints, EstimateIsTheOneOfTheSamePictures) {
  std::uint64_t estimates[2];
  for (int broken = 0; broken < 2; ++broken) {
    ScratchDir scratch;
    BridgeClient bridge;
    Json options =
        render_options(fixture_clip(broken ? "false_sync_points" : "one_key_frame"), "gif");
    options.update({{"start", 1.5}, {"end", 7.5}, {"output", (scratch / "out.gif").string()}});
    Json estimate = bridge.call("estimate_output_size", {{"options", options}});
    ASSERT_TRUE(estimate.contains("ok")) << estimate.dump();
    estimates[broken] = estimate["ok"].get<std::uint64_t>();
    if (broken) {
      Json exported = bridge.call("export_animation", {{"options", options}});
      ASSERT_TRUE(exported.contains("ok")) << exported.dump();
      const double ratio = double(estimates[1]) / exported["ok"].get<double>();
      EXPECT_GT(ratio, 0.8);
      EXPECT_LT(ratio, 1.25);
    }
  }
  // The last sample lies past the false sync point's own frame and may take the path that
  // starts at the frame on screen; close to the clean file's estimate, not equal.
  EXPECT_NEAR(double(estimates[1]) / estimates[0], 1.0, 0.1);
}

// The runs of ffmpeg a request makes, each one's arguments on a line, logged by a wrapper.
std::vector<std::string> logged_runs(const fs::path& log) {
  return read_lines(log);
}

// Renders again only where the seek's frames are wrong: an open GOP prints damage for frames
// before the seek point, which a decode-only check tells apart, and a clean file has neither.
TEST(FalseSyncPoints, RendersAgainOnlyWhereTheSeekDecodesOtherFrames) {
  struct Case {
    const char* clip;
    double time;
    int renders;
    bool checked;
  };
  const Case cases[] = {
      {"h264", 2.0, 1, false},
      {"open_gop", 4.0, 1, true},
      {"false_sync_points", 5.0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    ScratchDir tools;
    const fs::path log = tools / "runs.log";
    write_fake_ffmpeg(tools.path(), "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" +
                                        real_ffmpeg().string() + "' \"$@\"\n");
    BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(tools.path()));
    Json options = render_options(fixture_clip(c.clip), "gif");
    Json answer = bridge.call("render_preview_frame", {{"options", options}, {"time", c.time}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    int renders = 0, checks = 0;
    for (const auto& run : logged_runs(log)) {
      // The frame's renders; a GIF preview's palette pass runs before them.
      if (run.find("-filter_complex") != std::string::npos &&
          run.find("palettegen") == std::string::npos)
        ++renders;
      if (run.find("framemd5") != std::string::npos) ++checks;
    }
    EXPECT_EQ(renders, c.renders);
    EXPECT_EQ(checks > 0, c.checked);
  }
}

// What the checks found holds for the file: later renders of it, elsewhere and in other
// selections, check nothing more, until the file changes.
TEST(FalseSyncPoints, DecodeChecksRunOncePerFile) {
  ScratchDir tools, scratch;
  const fs::path log = tools / "runs.log";
  write_fake_ffmpeg(tools.path(), "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" +
                                      real_ffmpeg().string() + "' \"$@\"\n");
  const fs::path clip = scratch / "open-gop.mp4";
  fs::copy_file(fixture_clip("open_gop"), clip);
  BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(tools.path()));
  auto checks_of = [&](double start, double time) {
    fs::remove(log);
    Json options = render_options(clip, "gif");
    options.update({{"start", start}, {"end", start + 1}});
    Json answer = bridge.call("render_preview_frame", {{"options", options}, {"time", time}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    int checks = 0;
    for (const auto& run : logged_runs(log))
      if (run.find("framemd5") != std::string::npos) ++checks;
    return checks;
  };
  EXPECT_GT(checks_of(4.5, 4.6), 0);
  EXPECT_EQ(checks_of(4.5, 5.2), 0);
  EXPECT_EQ(checks_of(2.5, 6.5), 0);
  // Another modification time: another file, checked again.
  fs::last_write_time(clip, fs::last_write_time(clip) - std::chrono::hours(1));
  EXPECT_GT(checks_of(2.5, 2.6), 0);
}

// An estimate's samples render side by side: the first that finds damage checks the file, and
// the others wait for what it finds instead of running the same checks at once.
TEST(FalseSyncPoints, SamplesSideBySideShareOneCheck) {
  ScratchDir tools, scratch;
  const fs::path log = tools / "runs.log";
  write_fake_ffmpeg(tools.path(), "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" +
                                      real_ffmpeg().string() + "' \"$@\"\n");
  const fs::path clip = scratch / "open-gop.mp4";
  fs::copy_file(fixture_clip("open_gop"), clip);
  BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(tools.path()));
  Json options = render_options(clip, "gif");
  options.update({{"start", 2.5}, {"end", 7.9}});
  Json answer = bridge.call("estimate_output_size", {{"options", options}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  int checks = 0;
  for (const auto& run : logged_runs(log))
    if (run.find("framemd5") != std::string::npos) ++checks;
  // No lead and two seconds agree: one pair of checks.
  EXPECT_EQ(checks, 2);
}

// Far into a file whose seeks all decode damage, no lead of at most 30 s decodes cleanly: the
// plain render is kept, nothing decodes the file from its start, and the export says the
// source is damaged.
TEST(FalseSyncPoints, DamagedThroughoutThePlainRenderIsKeptAndTheSourceCalledDamaged) {
  ScratchDir tools, scratch;
  const fs::path log = tools / "runs.log";
  write_fake_ffmpeg(tools.path(), "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" +
                                      real_ffmpeg().string() + "' \"$@\"\n");
  BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(tools.path()));
  Json options = render_options(fixture_clip("damaged_throughout"), "gif");
  options.update({{"start", 40.0}, {"end", 41.0}, {"output", (scratch / "out.gif").string()}});
  Json preview = bridge.call("render_preview_frame", {{"options", options}, {"time", 40.0}});
  EXPECT_TRUE(preview.contains("ok")) << preview.dump();
  for (const Json& args :
       {Json{{"options", options}}, Json{{"options", options}, {"maxBytes", 1'000'000'000}}}) {
    SCOPED_TRACE(args.dump());
    Json answer = bridge.call("export_animation", args);
    ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_object()) << answer.dump();
    EXPECT_EQ(answer["ok"].value("damagedSource", false), true) << answer.dump();
    EXPECT_EQ(answer["ok"].value("bytes", std::uint64_t{0}), fs::file_size(scratch / "out.gif"));
    EXPECT_EQ(parse_animation(read_file(scratch / "out.gif"))->frames, 10u);
  }
  // Every lead the runs took, in seconds.
  for (const auto& run : logged_runs(log)) {
    const auto at = run.find("-itsoffset -");
    if (at != std::string::npos) {
      EXPECT_LE(std::stod(run.substr(at + 12)), 30.0) << run;
    }
  }
}

}  // namespace
}  // namespace zelvo::test

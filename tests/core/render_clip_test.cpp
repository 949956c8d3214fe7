#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "decoded_frames.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

// The image inside a data: URL answer, after checking the URL's prefix.
std::string image_of(const Json& answer, const std::string& prefix) {
  if (!answer.contains("ok")) {
    ADD_FAILURE() << answer.dump();
    return {};
  }
  std::string url = answer["ok"].get<std::string>();
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  return base64_decode(url.substr(std::min(url.size(), prefix.size())));
}

Json preview_request(Json options, Json time) {
  return {{"options", std::move(options)}, {"time", std::move(time)}};
}

struct PreviewCase {
  std::string name;
  std::string source;
  Json settings;  // merged over render_options
  std::string prefix;
  std::uint32_t width;
  bool alpha;
};
// gtest prints the case by its name, not as the bytes of the struct.
void PrintTo(const PreviewCase& c, std::ostream* os) {
  *os << c.name;
}

class PreviewFormats : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewFormats, IsOneFrameDrawnAsTheExportWouldDrawIt) {
  const auto& c = GetParam();
  Json options = render_options(fixture_clip(c.source), c.settings.value("format", "gif"));
  options.update(c.settings);
  BridgeClient bridge;
  auto image = parse_animation(
      image_of(bridge.call("render_preview_frame", preview_request(options, 0.5)), c.prefix));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, c.width);
  EXPECT_EQ(image->frames, 1u);
  EXPECT_EQ(image->has_alpha(), c.alpha);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PreviewFormats,
    ::testing::Values(
        PreviewCase{"Gif", "h264", {{"colors", 16}}, "data:image/gif;base64,", 160, false},
        PreviewCase{"OwnEngine",
                    "h264",
                    {{"colors", 16}, {"gifEngine", "imagequant"}},
                    "data:image/gif;base64,",
                    160,
                    false},
        PreviewCase{"Apng",
                    "h264",
                    {{"format", "apng"}, {"width", 96}},
                    "data:image/png;base64,",
                    96,
                    false},
        PreviewCase{"ApngKeepsAlpha",
                    "alpha_mov",
                    {{"format", "apng"}, {"keepAlpha", true}},
                    "data:image/png;base64,",
                    160,
                    true},
        PreviewCase{"ApngPaletteKeepsAlpha",
                    "alpha_mov",
                    {{"format", "apng"}, {"apngPalette", true}, {"keepAlpha", true}},
                    "data:image/png;base64,",
                    160,
                    true}),
    [](const auto& info) { return info.param.name; });

TEST(Preview, TimeBelowZeroReadsFromTheStartAndIntegersAreSeconds) {
  Json options = render_options(fixture_clip("h264"), "gif");
  const std::string prefix = "data:image/gif;base64,";
  BridgeClient bridge;
  auto at = [&](Json time) {
    return image_of(bridge.call("render_preview_frame", preview_request(options, time)), prefix);
  };
  std::string zero = at(0), negative = at(-5.0), two = at(2), two_point_zero = at(2.0);
  ASSERT_FALSE(zero.empty());
  EXPECT_EQ(negative, zero);
  EXPECT_EQ(two, two_point_zero);
  EXPECT_NE(two, zero);  // the clip moves, so a different time is a different frame
}

TEST(Preview, ATimePastTheLastFrameShowsItAndOneFarBeyondIsAFailureNotAnEmptyImage) {
  // Just past the end a player still shows the last frame; far beyond it there is none, and
  // ffmpeg's empty file is no frame to show.
  BridgeClient bridge;
  for (const char* format : {"gif", "apng"}) {
    SCOPED_TRACE(format);
    Json options = render_options(fixture_clip("h264"), format);
    Json last = bridge.call("render_preview_frame", preview_request(options, 4.5));
    ASSERT_TRUE(last.contains("ok")) << last.dump();
    auto image = parse_animation(base64_decode(
        last["ok"].get<std::string>().substr(last["ok"].get<std::string>().find(',') + 1)));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->frames, 1u);
    EXPECT_EQ(
        bridge.call("render_preview_frame", preview_request(options, 100.0)).value("error", ""),
        "Encodage de l'extrait impossible.");
  }
}

// A still image is one frame of 1/25 s; a frame rate below that would drop it as too short
// to show, and every render of the image then failed.
TEST(Preview, AStillImageRendersAtAFrameRateBelowItsOwn) {
  ScratchDir files;
  const fs::path still = files / "still.png";
  ASSERT_TRUE(run_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "1", still.string()}));
  BridgeClient bridge;
  for (const char* format : {"gif", "apng"}) {
    SCOPED_TRACE(format);
    Json options = render_options(still, format);
    options["start"] = 0;
    options["end"] = 0.04;
    options["fps"] = 5;
    Json preview = bridge.call("render_preview_frame", preview_request(options, 0));
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    Json estimate = bridge.call("estimate_output_size", {{"options", options}});
    ASSERT_TRUE(estimate.contains("ok")) << estimate.dump();
    options["output"] =
        (files / (std::string("out.") + (format[0] == 'g' ? "gif" : "png"))).string();
    Json exported = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(exported.contains("ok")) << exported.dump();
    auto animation = parse_animation(read_file(options["output"].get<std::string>()));
    ASSERT_TRUE(animation);
    EXPECT_EQ(animation->frames, 1u);
    EXPECT_EQ(estimate["ok"].get<std::uint64_t>(), exported["ok"].get<std::uint64_t>());
  }
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(Preview, MissingInputFailsAndLeavesNoTemporaryFile) {
  ScratchDir tmp;
  BridgeClient bridge(BridgeOptions().with_env("TMPDIR", tmp.path().string()));
  Json options = render_options(tmp / "no-such-video.mp4", "gif");
  EXPECT_EQ(bridge.call("render_preview_frame", preview_request(options, 1.0)).value("error", ""),
            "La vidéo n'est plus là : elle a été déplacée, renommée ou supprimée depuis son "
            "ouverture.");
  // A render that ran, for the private directory it made; in full colour, so that no palette
  // is kept there for the next previews.
  options["input"] = fixture_clip("h264").string();
  options["format"] = "apng";
  EXPECT_TRUE(bridge.call("render_preview_frame", preview_request(options, 1.0)).contains("ok"));

  auto dirs = private_temp_dirs(tmp.path());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(directory_entries(dirs[0]).empty());
  struct stat info {};
  ASSERT_EQ(::stat(dirs[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A newer preview supersedes an earlier one, so the renders side by side here are a preview and
// a short estimate, which share the one-shot render.
TEST(Preview, ConcurrentRendersWriteTheirOwnFilesAndLeaveNone) {
  ScratchDir tmp, tools;
  // Logs each render's destination, then runs the real ffmpeg.
  write_fake_ffmpeg(tools.path(), "#!/bin/sh\nfor last; do :; done\necho \"$last\" >> '" +
                                      (tools / "outputs.log").string() + "'\nexec '" +
                                      real_ffmpeg().string() + "' \"$@\"\n");
  BridgeClient bridge(
      BridgeOptions().with_env("TMPDIR", tmp.path().string()).with_ffmpeg_dir(tools.path()));
  Json gif = render_options(fixture_clip("h264"), "gif");
  Json apng = render_options(fixture_clip("h264"), "apng");
  int first = bridge.send("render_preview_frame", preview_request(gif, 1.0));
  int second = bridge.send("estimate_output_size", {{"options", apng}});
  EXPECT_FALSE(image_of(bridge.answer(first), "data:image/gif;base64,").empty());
  EXPECT_TRUE(bridge.answer(second)["ok"].is_number_unsigned());

  // Only the palette the preview was drawn with is kept, for the next preview.
  auto dirs = private_temp_dirs(tmp.path());
  ASSERT_EQ(dirs.size(), 1u);
  const auto kept = directory_entries(dirs[0]);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].ends_with("-preview-palette.png")) << kept[0];

  std::string log = read_file(tools / "outputs.log");
  // The estimate renders as an export does, through a partial file named after its own.
  const std::regex name(dirs[0].string() + "/\\.?zelvo-gif-" + std::to_string(bridge.pid()) +
                        "-(\\d+)(\\.partial-[^/]*)?\\.(gif|png)\n");
  std::vector<std::string> numbers;
  for (std::sregex_iterator it(log.begin(), log.end(), name), end; it != end; ++it)
    numbers.push_back((*it)[1]);
  ASSERT_EQ(numbers.size(), 2u) << log;
  EXPECT_NE(numbers[0], numbers[1]);

  bridge.finish();
  EXPECT_TRUE(private_temp_dirs(tmp.path()).empty());
}

// At any time of the selection the preview is the frame the export shows then, pixel for pixel:
// the same source frame (between two source frames, and at the clip's very end, where a 30 fps
// source has frames a 15 fps export never shows), drawn with the export's palette. Ordered
// dithering draws a pixel the same whatever the frame before, so the two must be equal.
TEST(Preview, IsTheExportsFrameAtThatTime) {
  ScratchDir files;
  Json options = render_options(fixture_clip("thirty_fps"), "gif");
  options.update(Json{{"start", 0.5},
                      {"end", 2.0},
                      {"fps", 15},
                      {"colors", 64},
                      {"dither", "bayer"},
                      {"output", (files / "export.gif").string()}});
  BridgeClient bridge;
  Json exported = bridge.call("export_animation", {{"options", options}});
  ASSERT_TRUE(exported.contains("ok")) << exported.dump();
  // What the export shows in each centisecond of its own timing, the GIF's time unit.
  const fs::path timeline = files / "timeline.rgba";
  ASSERT_TRUE(run_ffmpeg({"-i", (files / "export.gif").string(), "-vf", "fps=100", "-pix_fmt",
                          "rgba", "-f", "rawvideo", timeline.string()}));
  const std::string shown = read_file(timeline);
  const std::size_t frame_size = 160 * 120 * 4;
  ASSERT_GE(shown.size(), 150 * frame_size);  // 1.5 s
  auto shown_at = [&](double seconds) {
    const auto centisecond = static_cast<std::size_t>(seconds * 100 + 1e-6);
    return shown.substr(std::min(centisecond, shown.size() / frame_size - 1) * frame_size,
                        frame_size);
  };
  struct Case {
    const char* name;
    double time;
  };
  const std::vector<Case> cases = {
      {"the selection's start", 0.5},
      {"between two source frames", 0.55},
      {"just before an export frame's end", 0.766},
      {"on an export frame's start", 0.9},
      {"between source frames, later", 1.234},
      {"the clip's end, as the page asks for it", 2.0 - 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = bridge.call("render_preview_frame", preview_request(options, c.time));
    const auto image = image_of(answer, "data:image/gif;base64,");
    write_file(files / "preview.gif", image);
    const auto preview = decode_frames(files / "preview.gif", files.path());
    ASSERT_EQ(preview.pixels.size(), 1u);
    EXPECT_EQ(psnr(preview.pixels[0], shown_at(c.time - 0.5)), kIdentical);
  }
  EXPECT_EQ(bridge.finish(), 0);
}

// With our own engine the preview is drawn with the palette of the whole selection and the
// export's own mapping: exactly the export's frame where the export draws a frame whole (its
// first) or keeps nothing of the frame before (no dithering, no loss).
TEST(Preview, WithOurOwnEngineIsTheExportsFrame) {
  struct Case {
    const char* name;
    Json settings;
    std::vector<double> times;
  };
  const std::vector<Case> cases = {
      {"lossless, undithered: every frame",
       {{"gifQuality", 100}, {"dither", "none"}},
       {0.5, 0.55, 0.9, 1.234, 2.0 - 0.05}},
      {"the defaults: the first frame", Json::object(), {0.5, 0.52}},
  };
  ScratchDir files;
  BridgeClient bridge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json options = render_options(fixture_clip("thirty_fps"), "gif");
    options.update(Json{{"start", 0.5},
                        {"end", 2.0},
                        {"fps", 15},
                        {"colors", 64},
                        {"gifEngine", "imagequant"},
                        {"output", (files / "export.gif").string()}});
    options.update(c.settings);
    Json exported = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(exported.contains("ok")) << exported.dump();
    const fs::path timeline = files / "timeline.rgba";
    ASSERT_TRUE(run_ffmpeg({"-i", (files / "export.gif").string(), "-vf", "fps=100", "-pix_fmt",
                            "rgba", "-f", "rawvideo", "-y", timeline.string()}));
    const std::string shown = read_file(timeline);
    const std::size_t frame_size = 160 * 120 * 4;
    ASSERT_GE(shown.size(), 150 * frame_size);
    for (double time : c.times) {
      SCOPED_TRACE(time);
      Json answer = bridge.call("render_preview_frame", preview_request(options, time));
      write_file(files / "preview.gif", image_of(answer, "data:image/gif;base64,"));
      const auto preview = decode_frames(files / "preview.gif", files.path());
      ASSERT_EQ(preview.pixels.size(), 1u);
      const auto centisecond = static_cast<std::size_t>((time - 0.5) * 100 + 1e-6);
      const auto at = std::min(centisecond, shown.size() / frame_size - 1) * frame_size;
      EXPECT_EQ(psnr(preview.pixels[0], shown.substr(at, frame_size)), kIdentical);
    }
  }
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace zelvo::test

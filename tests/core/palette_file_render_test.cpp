/*
 * Checks when a palette export is split into two ffmpeg runs, one writing a palette file and one
 * drawing the frames with it, and that the split doesn't change the result. The first test works
 * out the decision from size, rate and length alone. The others drive a real export over the
 * bridge with a wrapper script in place of ffmpeg, which logs each run's arguments and shrinks the
 * picture. They then read the logs, the progress events, the output and the temporary directories
 * to see what happened, including after a cancel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "core/export/palette_file_render.hpp"
#include "core/render/conversion_args.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using core::ExportOptions;
using core::OutputFormat;

ExportOptions settings(OutputFormat format, std::uint32_t width, std::uint32_t fps) {
  ExportOptions o;
  o.format = format;
  o.width = width;
  o.fps = fps;
  return o;
}

TEST(PaletteFile, OneRunUpToTheBoundOnBufferedFrames) {
  core::VideoDescription hd;
  hd.width = 1920;
  hd.height = 1080;
  core::VideoDescription portrait = hd;
  // Only the sides are swapped. At 480 px wide the landscape source gives 480 x 1080 / 1920 = 270
  // rows and the portrait one 480 x 1920 / 1080 = 853.
  std::swap(portrait.width, portrait.height);
  auto apng_palette = settings(OutputFormat::apng, 480, 15);
  apng_palette.apng_palette = true;
  struct Case {
    const char* name;
    ExportOptions options;
    // Null stands for a source whose size isn't known.
    const core::VideoDescription* source;
    double seconds;
    std::uint64_t bytes;
    bool two_runs;
  };
  // The bytes are width x height x frames x 4, with 30 s at 15 fps making 450 frames. The
  // landscape clip needs 233,280,000 bytes and stays on one run, the portrait one 736,992,000 and
  // takes two, so the bound lies between them.
  const Case cases[] = {
      {"10 min of 480 px GIF", settings(OutputFormat::gif, 480, 15), &hd, 600,
       480ull * 270 * 9000 * 4, true},
      {"30 s of it stays on one run", settings(OutputFormat::gif, 480, 15), &hd, 30,
       480ull * 270 * 450 * 4, false},
      {"the same 30 s of a portrait video", settings(OutputFormat::gif, 480, 15), &portrait, 30,
       480ull * 853 * 450 * 4, true},
      {"an unknown source counts as a tall picture", settings(OutputFormat::gif, 480, 15), nullptr,
       30, 480ull * 853 * 450 * 4, true},
      {"APNG palette follows the same rule", apng_palette, &hd, 600, 480ull * 270 * 9000 * 4, true},
      {"full colour has no palette", settings(OutputFormat::apng, 480, 15), &hd, 600,
       480ull * 270 * 9000 * 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::buffered_frame_bytes(c.options, c.source, c.seconds), c.bytes);
    // The size alone doesn't decide: full-colour APNG has the same byte count as the ten-minute
    // GIF and still needs no palette file.
    EXPECT_EQ(core::needs_palette_file(c.options, c.source, c.seconds), c.two_runs);
  }
}

// The real ffmpeg, but every 3840 px scale becomes 48 px: the export plans the two runs of
// a huge picture, and ffmpeg does the work of a small one. Each run's arguments are logged.
// With `realtime`, ffmpeg reads its input at the video's own pace, so a run lasts as long as
// its stretch of video.
void write_shrinking_ffmpeg(const fs::path& dir, bool realtime = false) {
  // The log is written before the arguments are changed, so tests see the 3840 px plan. Its name
  // is the time in nanoseconds, which makes name order run order. The loop takes each argument off
  // the front and puts its edited form at the back, keeping spaces intact, and exec lets ffmpeg
  // take over the script's process, so a signal sent to it reaches ffmpeg.
  write_fake_ffmpeg(dir, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.string() +
                             "/'$(date +%s%N).args\n"
                             "for a; do shift; set -- \"$@\" \"$(printf '%s' \"$a\" | "
                             "sed 's/scale=3840:/scale=48:/')\"; done\nexec '" +
                             real_ffmpeg().string() + "' " + (realtime ? "-re " : "") + "\"$@\"\n");
}

// Returns the arguments of the runs in the order they started. Calls without -filter_complex are
// left out, so other uses of ffmpeg don't upset the counts.
std::vector<std::vector<std::string>> logged_runs(const fs::path& dir) {
  std::vector<std::string> names = directory_entries(dir);
  std::sort(names.begin(), names.end());
  std::vector<std::vector<std::string>> runs;
  for (const auto& name : names) {
    if (!name.ends_with(".args")) continue;
    std::vector<std::string> args = read_lines(dir / name);
    if (std::find(args.begin(), args.end(), "-filter_complex") != args.end())
      runs.push_back(std::move(args));
  }
  return runs;
}

TEST(PaletteFile, AnExportAboveTheBoundRunsPaletteThenFramesAndWritesTheOneRunFile) {
  for (const char* format : {"gif", "apng"}) {
    SCOPED_TRACE(format);
    // Kept apart so that each can be inspected alone: the script and its logs, the app's temporary
    // files, and the output.
    ScratchDir tools, tmp, scratch;
    write_shrinking_ffmpeg(tools.path());
    const std::string ext = std::string(format) == "gif" ? ".gif" : ".png";
    Json options = render_options(fixture_clip("h264"), format);
    // 7 frames: too few to split into parts, and above the bound at 3840 px.
    options.update({{"start", 0.2},
                    {"end", 3.7},
                    {"fps", 2},
                    {"width", 3840},
                    {"apngPalette", true},
                    {"output", (scratch / ("out" + ext)).string()}});

    BridgeClient bridge(
        BridgeOptions().with_env("TMPDIR", tmp.path().string()).with_ffmpeg_dir(tools.path()));
    Json answer = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();

    auto runs = logged_runs(tools.path());
    ASSERT_EQ(runs.size(), 2u);
    // The first run writes the palette as an image, its path being the last argument; the second
    // must name that very path among its own.
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "image2"), runs[0].end());
    auto palette = runs[0].back();
    EXPECT_TRUE(palette.ends_with("-palette.png")) << palette;
    EXPECT_NE(std::find(runs[1].begin(), runs[1].end(), palette), runs[1].end());
    // The palette is gone once the export has answered, and the private temporary directories are
    // left empty.
    EXPECT_FALSE(fs::exists(palette));
    for (const auto& dir : private_temp_dirs(tmp.path()))
      EXPECT_TRUE(directory_entries(dir).empty());

    // The palette run reports the first part of the bar, the frames run the rest.
    auto ratios = bridge.progress_ratios();
    ASSERT_FALSE(ratios.empty());
    // The ratios must never fall, so the second run may not start the bar again from zero.
    EXPECT_TRUE(std::is_sorted(ratios.begin(), ratios.end()));
    EXPECT_GE(ratios.front(), 0.0);
    // A value strictly inside the palette run's share shows that the run reports while it works,
    // not only when it ends.
    EXPECT_TRUE(std::any_of(ratios.begin(), ratios.end(), [](double r) {
      return r > 0.1 && r < core::kPaletteFileShare;
    })) << "the palette run moved nothing";
    EXPECT_GT(ratios.back(), 0.9);

    // The same selection in one run, shrunk alike, gives the same bytes.
    auto one =
        settings(std::string(format) == "gif" ? OutputFormat::gif : OutputFormat::apng, 48, 2);
    one.input = fixture_clip("h264").string();
    one.colors = 256;
    one.dither = "sierra2_4a";
    one.apng_palette = true;
    // Starts at 0.2 and lasts 3.5 s, the same stretch as 0.2 to 3.7 above; at 2 fps that is 7
    // frames. The width is 48 because the script turns 3840 into that.
    auto one_run = core::build_conversion_args(one, (scratch / ("one" + ext)).string(), 0.2, 3.5);
    ASSERT_TRUE(run_ffmpeg(one_run));
    const std::string exported = read_file(scratch / ("out" + ext));
    EXPECT_EQ(parse_animation(exported)->frames, 7u);
    EXPECT_TRUE(exported == read_file(scratch / ("one" + ext))) << "not the one-run file";
  }
}

TEST(PaletteFile, CancelDuringThePaletteRunStopsTheExport) {
  ScratchDir tools, tmp, scratch;
  // Reading at the video's own pace stretches the palette run over seconds, which leaves time for
  // the cancel to land inside it.
  write_shrinking_ffmpeg(tools.path(), true);
  Json options = render_options(fixture_clip("h264"), "gif");
  // 7 frames (44 MB each): too few to split into parts, whose frames would be decoded before
  // any palette, and still too many for one run.
  options.update({{"start", 0},
                  {"end", 3.5},
                  {"fps", 2},
                  {"width", 3840},
                  {"output", (scratch / "out.gif").string()}});
  BridgeClient bridge(
      BridgeOptions().with_env("TMPDIR", tmp.path().string()).with_ffmpeg_dir(tools.path()));
  // Sends without waiting for the answer, so the cancel can go out while the export is still
  // running.
  int id = bridge.send("export_animation", {{"options", options}});
  // The first progress event shows that the export is under way; cancelling before it could miss
  // the palette run altogether.
  ASSERT_TRUE(bridge.wait_until([](const std::vector<Json>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const Json& line) {
      return line.value("event", "") == "export-progress";
    });
  }));
  bridge.call("cancel_conversion");
  // The cancelled export still gets its answer, under its own id and with nothing but the error.
  EXPECT_EQ(bridge.answer(id), (Json{{"id", id}, {"error", "cancelled"}}));
  EXPECT_EQ(logged_runs(tools.path()).size(), 1u) << "the frames run started after the cancel";
  // Neither an unfinished GIF nor a palette may be left behind.
  EXPECT_TRUE(directory_entries(scratch.path()).empty());
  for (const auto& dir : private_temp_dirs(tmp.path())) EXPECT_TRUE(directory_entries(dir).empty());
}

}  // namespace
}  // namespace zelvo::test

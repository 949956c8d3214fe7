/*
 * Sends export_animation requests to a bridge process and checks the answer, the progress events
 * and the files left on disk. Requests are matched to answers by id, so a test can start an
 * export, send other commands while it runs and collect its answer later. Most checks end with the
 * scratch directory's listing, which makes a leftover working file a failure too. The cancel tests
 * wait for a progress event or a child process first, so that the cancel meets a running export.
 * The failure test puts a shell script in ffmpeg's place to control what it prints and returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "bridge_faults_support.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

// First line of a failed export's error. The newline belongs to it even when no detail follows, as
// the silent case below expects.
const std::string kFailed = "La conversion a échoué.\n";

// Several seconds of work with a progress block about every half second: long enough to act
// while it runs, and always cancelled.
Json long_export(const fs::path& output) {
  Json options = render_options(fixture_clip("h264"), "apng");
  // Four seconds at 50 frames a second ask for 200 frames, each 1280 pixels wide.
  options["start"] = 0;
  options["end"] = 4;
  options["fps"] = 50;
  options["width"] = 1280;
  options["output"] = output.string();
  return options;
}

// Answers carry no matching event, and the empty default lets them be passed over without a
// separate test for the key.
bool has_progress(const std::vector<Json>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](const Json& line) { return line.value("event", "") == "export-progress"; });
}

struct ExportCase {
  std::string name;
  std::string source;
  Json settings;  // merged over render_options
  std::string extension;
  std::uint32_t width;
  // The selection's length times its rate: the alpha_mov cases take one second and expect 10
  // frames, while GifPlaysOnce lowers the rate to 5 and expects 5.
  std::uint32_t frames;
  // Empty for a PNG, and also for a GIF that plays once (loopCount -1). Zero means endless, so it
  // must stay distinct from empty.
  std::optional<std::uint16_t> gif_loop;
  // Counts plays: loopCount -1 becomes 1 play, and 0 stays 0 for endless. Empty for a GIF.
  std::optional<std::uint32_t> apng_plays;
  // 2 is full colour, 3 a palette and 6 full colour with alpha. The GIF cases hold -1, which is
  // not compared.
  int colour_type;  // PNG only
  // Not implied by the colour type: type 3 goes with false in ApngPalette and with true in
  // ApngPaletteKeepsAlpha.
  bool alpha;
};

class ExportFormats : public ::testing::TestWithParam<ExportCase> {};

TEST_P(ExportFormats, WritesTheAnimationItWasAskedFor) {
  const auto& c = GetParam();
  ScratchDir scratch;
  fs::path output = scratch / ("out" + c.extension);
  Json options = render_options(fixture_clip(c.source), c.settings.value("format", "gif"));
  // The case's settings replace the defaults key by key. The output is set after them, so the file
  // lands in the scratch directory whatever a case holds.
  options.update(c.settings);
  options["output"] = output.string();

  BridgeClient bridge;
  Json answer = bridge.call("export_animation", {{"options", options}});

  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_TRUE(answer["ok"].is_number_unsigned()) << answer.dump();
  // The answer is the finished file's size in bytes, so it must be measured on the complete file.
  EXPECT_EQ(answer["ok"].get<std::uint64_t>(), fs::file_size(output));
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{output.filename()});
  // A full decode by ffmpeg finds damage in the frame data that reading the file's structure might
  // not show.
  EXPECT_TRUE(run_ffmpeg({"-i", output.string(), "-f", "null", "-"})) << "does not decode";

  auto file = parse_animation(read_file(output));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->width, c.width);
  EXPECT_EQ(file->frames, c.frames);
  EXPECT_EQ(file->gif_loop, c.gif_loop);
  EXPECT_EQ(file->apng_plays, c.apng_plays);
  if (file->kind == AnimationFile::Kind::png) {
    EXPECT_EQ(file->png_colour_type, c.colour_type);
  }
  EXPECT_EQ(file->has_alpha(), c.alpha);

  auto ratios = bridge.progress_ratios();
  ASSERT_FALSE(ratios.empty());
  // Equal neighbours pass: progress may stand still but not go back.
  EXPECT_TRUE(std::is_sorted(ratios.begin(), ratios.end()));
  EXPECT_GE(ratios.front(), 0.0);
  EXPECT_LE(ratios.back(), 1.0);
  // ffmpeg's last block reports the start of the last frame.
  const double frame_time = 1.0 / options["fps"].get<double>();
  const double duration = options["end"].get<double>() - options["start"].get<double>();
  // At 10 frames a second over one second the last ratio must reach 1 - 0.1 - 0.02 = 0.88. At 5
  // frames a second the last frame starts earlier, and 0.78 is enough.
  EXPECT_GE(ratios.back(), 1.0 - frame_time / duration - 0.02);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The two loop fields stand side by side: "0, {}" is an endless GIF and "{}, 0"
// an endless APNG.
INSTANTIATE_TEST_SUITE_P(
    Variants, ExportFormats,
    ::testing::Values(
        ExportCase{
            "GifLoopsForever", "h264", {{"loopCount", 0}}, ".gif", 160, 10, 0, {}, -1, false},
        ExportCase{"GifPlaysOnce",
                   "h264",
                   {{"loopCount", -1}, {"fps", 5}, {"width", 96}, {"colors", 32}},
                   ".gif",
                   96,
                   5,
                   {},
                   {},
                   -1,
                   false},
        ExportCase{"GifRepeatsThreeTimes",
                   "h264",
                   {{"loopCount", 3}, {"dither", "bayer"}},
                   ".gif",
                   160,
                   10,
                   3,
                   {},
                   -1,
                   false},
        ExportCase{
            "ApngFullColour", "h264", {{"format", "apng"}}, ".png", 160, 10, {}, 0, 2, false},
        ExportCase{
            "ApngFullColourKeepsAlpha",
            "alpha_mov",
            {{"format", "apng"}, {"keepAlpha", true}, {"start", 0}, {"end", 1}, {"loopCount", -1}},
            ".png",
            160,
            10,
            {},
            1,
            6,
            true},
        ExportCase{"ApngPalette",
                   "h264",
                   {{"format", "apng"}, {"apngPalette", true}},
                   ".png",
                   160,
                   10,
                   {},
                   0,
                   3,
                   false},
        ExportCase{"ApngPaletteKeepsAlpha",
                   "alpha_mov",
                   {{"format", "apng"},
                    {"apngPalette", true},
                    {"keepAlpha", true},
                    {"start", 0},
                    {"end", 1}},
                   ".png",
                   160,
                   10,
                   {},
                   0,
                   3,
                   true},
        ExportCase{"ApngMaxCompression",
                   "h264",
                   {{"format", "apng"}, {"apngMaxCompression", true}, {"width", 64}},
                   ".png",
                   64,
                   10,
                   {},
                   0,
                   2,
                   false}),
    [](const auto& info) { return info.param.name; });

TEST(Export, CancelKillsTheExportAndLeavesTheDestinationAsItWas) {
  for (bool earlier_file : {true, false}) {
    SCOPED_TRACE(earlier_file ? "earlier file at the destination" : "no earlier file");
    ScratchDir scratch;
    fs::path output = scratch / "out.png";
    const std::string earlier = "an animation the user made before";
    if (earlier_file) write_file(output, earlier);

    BridgeClient bridge;
    int id = bridge.send("export_animation", {{"options", long_export(output)}});
    ASSERT_TRUE(bridge.wait_until(has_progress));
    // The ids count requests within one client: the export took 1, so the two cancels are 2 and 3.
    // The second cancel must be answered like the first, though the first has already been dealt
    // with.
    EXPECT_EQ(bridge.call("cancel_conversion"), (Json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(bridge.call("cancel_conversion"), (Json{{"id", 3}, {"ok", nullptr}}));
    EXPECT_EQ(bridge.answer(id), (Json{{"id", id}, {"error", "cancelled"}}));

    if (earlier_file) {
      // The earlier file must keep its bytes, not merely exist, so an export may not write to the
      // destination before it has succeeded.
      EXPECT_EQ(read_file(output), earlier);
      EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.png"});
    } else {
      EXPECT_TRUE(directory_entries(scratch.path()).empty());
    }
  }
}

TEST(Export, OtherCommandsAreAnsweredWhileAnExportRuns) {
  ScratchDir scratch;
  BridgeClient bridge;
  int export_id = bridge.send("export_animation", {{"options", long_export(scratch / "a.png")}});
  ASSERT_TRUE(bridge.wait_until(has_progress));

  Json probe = bridge.call("probe_video", {{"path", fixture_clip("h264").string()}});
  Json preview =
      bridge.call("render_preview_frame",
                  {{"options", render_options(fixture_clip("h264"), "gif")}, {"time", 1.0}});
  EXPECT_EQ(probe["ok"]["width"], 320) << probe.dump();
  EXPECT_TRUE(preview["ok"].get<std::string>().starts_with("data:image/gif;base64,"));

  // Progress goes on after both answers, and the export is still running.
  std::size_t answered = bridge.messages().size();
  // Only lines after the first `answered` ones count, since progress from before the two replies
  // would prove nothing. The size test comes first so that the iterator stays within the vector.
  ASSERT_TRUE(bridge.wait_until([&](const std::vector<Json>& lines) {
    return lines.size() > answered &&
           has_progress(std::vector<Json>(lines.begin() + answered, lines.end()));
  }));
  // Events without an id read as 0, which no request uses, so a match could only be the export's
  // own answer arriving early.
  for (const auto& line : bridge.messages()) EXPECT_NE(line.value("id", 0), export_id);

  bridge.call("cancel_conversion");
  EXPECT_EQ(bridge.answer(export_id)["error"], "cancelled");
}

// The page starts one export at a time, but the bridge takes any number. Each must answer for
// itself, and a cancel must stop every one that runs, whatever came and went in between.
TEST(Export, EightExportsToOneDestinationWithCancelsInBetween) {
  ScratchDir scratch;
  const fs::path output = scratch / "out.png";
  write_file(output, "earlier");
  BridgeClient bridge;
  // The width is what tells one export from another in this test.
  auto long_one = [&](int width) {
    Json options = long_export(output);
    options["width"] = width;
    return Json{{"options", options}};
  };
  // Polls until the bridge has exactly n child processes, for up to 60 seconds. This counts one
  // child for each running export.
  auto running = [&](std::size_t n) {
    return eventually([&] { return child_processes(bridge.pid()).size() == n; }, 60s);
  };

  // Three at once, all cancelled by one call.
  std::vector<int> first;
  for (int width : {1280, 1200, 1120})
    first.push_back(bridge.send("export_animation", long_one(width)));
  ASSERT_TRUE(running(3));
  // The default of 1 makes a missing "ok" differ from null, so an error answer fails here instead
  // of passing as an empty success.
  EXPECT_EQ(bridge.call("cancel_conversion").value("ok", Json(1)), nullptr);
  // Checked once, without polling: by the time the cancel is answered, the children must already
  // be gone.
  EXPECT_TRUE(child_processes(bridge.pid()).empty()) << "a cancel left an export running";
  for (int id : first) EXPECT_EQ(bridge.answer(id).value("error", ""), "cancelled") << id;
  EXPECT_EQ(read_file(output), "earlier");

  // A long one runs while four short ones come and finish; then a cancel ends the long one.
  const int long_id = bridge.send("export_animation", long_one(1280));
  ASSERT_TRUE(running(1));
  std::map<int, int> widths;  // request id -> width
  // All four are sent before any answer is read, so they can overlap with each other and with the
  // long export while aiming at the same file.
  for (int width : {48, 64, 80, 96}) {
    Json options = render_options(fixture_clip("h264"), "apng");
    options["width"] = width;
    options["output"] = output.string();
    widths[bridge.send("export_animation", {{"options", options}})] = width;
  }
  std::map<int, std::uint64_t> sizes;  // width -> answered size
  for (const auto& [id, width] : widths) {
    Json answer = bridge.answer(id);
    ASSERT_TRUE(answer.contains("ok")) << width << ": " << answer.dump();
    sizes[width] = answer["ok"].get<std::uint64_t>();
  }
  // The last one to finish is at the destination, whole, with the size it answered.
  const std::string last = read_file(output);
  auto animation = parse_animation(last);
  ASSERT_TRUE(animation);
  // The width read back from the file tells which export wrote it. It must be one of the four
  // short ones; 1280 would mean that the long export had reached the destination. The check also
  // has to precede the lookup below, because operator[] would add a missing width with size 0.
  ASSERT_TRUE(sizes.contains(static_cast<int>(animation->width))) << animation->width;
  EXPECT_EQ(sizes[static_cast<int>(animation->width)], last.size());

  // The short exports have ended, so the one child left is the long export's.
  EXPECT_TRUE(running(1)) << "the long export no longer runs";
  EXPECT_EQ(bridge.call("cancel_conversion").value("ok", Json(1)), nullptr);
  EXPECT_EQ(bridge.answer(long_id).value("error", ""), "cancelled");
  // The cancelled export must leave the file of the last short one, not the "earlier" text from
  // the start.
  EXPECT_EQ(read_file(output), last);
  EXPECT_TRUE(child_processes(bridge.pid()).empty());
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.png"});
  EXPECT_EQ(bridge.finish(), 0);
}

// The script's empty loop over its arguments leaves the final one in `last`, and ${last#file:}
// removes a leading "file:" to get a plain path. It always exits with 1, after the partial file
// and the error lines are written.
std::string numbered_stderr_script() {
  // 25 lines: padded ones to show trimming, line 10 empty. Writes a partial file first, as a
  // real ffmpeg would, to show it goes away.
  std::string script = "#!/bin/sh\nfor last; do :; done\nprintf 'partial' > \"${last#file:}\"\n";
  for (int i = 1; i <= 25; ++i) {
    if (i == 10)
      script += "echo '' >&2\n";
    else
      script += "echo '  line " + std::to_string(i) + " \t' >&2\n";
  }
  return script + "exit 1\n";
}

std::string expected_tail() {
  std::string text = kFailed;
  for (int i = 6; i <= 25; ++i) {
    if (i > 6) text += "\n";
    if (i != 10) text += "line " + std::to_string(i);
  }
  return text;
}

TEST(Export, FailureReportsTheLastErrorLinesAndKeepsTheEarlierFile) {
  struct Case {
    std::string name, script, expected;
  };
  const std::vector<Case> cases{
      {"25 error lines", numbered_stderr_script(), expected_tail()},
      {"silent", "#!/bin/sh\nexit 1\n", kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake has a directory of its own, so that it does not appear in the listing of the
    // destination's.
    ScratchDir fake, scratch;
    write_fake_ffmpeg(fake.path(), c.script);
    fs::path output = scratch / "out.gif";
    write_file(output, "earlier");
    Json options = render_options(fixture_clip("h264"), "gif");
    options["output"] = output.string();

    BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(fake.path()));
    Json answer = bridge.call("export_animation", {{"options", options}});
    EXPECT_EQ(answer.value("error", ""), c.expected) << answer.dump();
    // The script really writes "partial" to its last argument, so this holds only if ffmpeg is
    // given a path other than the destination.
    EXPECT_EQ(read_file(output), "earlier");
    EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.gif"});
  }
}

TEST(Export, ASelectionWithNoFrameFailsAndKeepsTheEarlierFile) {
  // Past the clip's end ffmpeg writes nothing yet exits 0.
  ScratchDir scratch;
  fs::path output = scratch / "out.gif";
  write_file(output, "earlier");
  Json options = render_options(fixture_clip("h264"), "gif");
  options["output"] = output.string();
  options["start"] = 4.5;
  options["end"] = 5.0;
  BridgeClient bridge;
  Json answer = bridge.call("export_animation", {{"options", options}});
  // Only the start is compared, which leaves room for whatever detail follows the first line.
  EXPECT_TRUE(answer.value("error", "").starts_with(kFailed)) << answer.dump();
  EXPECT_EQ(read_file(output), "earlier");
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.gif"});
}

TEST(Export, UnwritableDestinationFolderIsReportedBeforeFfmpegRuns) {
  ScratchDir scratch;
  Json options = render_options(fixture_clip("h264"), "gif");
  options["output"] = (scratch / "missing" / "out.gif").string();
  BridgeClient bridge;
  Json answer = bridge.call("export_animation", {{"options", options}});
  // The folder "missing" is never created. Comparing the whole text shows that the system's error
  // is the only detail, with no ffmpeg output mixed in.
  EXPECT_EQ(answer.value("error", ""),
            kFailed +
                "Impossible d'écrire dans le dossier de destination : No such file or directory "
                "(os error 2)");
}

// A leading dash looks like an option, and "clip:" looks like a protocol. The names are sent
// relative to the bridge's working directory, because an absolute path would begin with a slash
// and hide both problems.
TEST(Export, NamesFfmpegWouldMisreadAreStillPlainFiles) {
  ScratchDir scratch;
  fs::copy_file(fixture_clip("h264"), scratch / "-clip.mp4");
  fs::copy_file(fixture_clip("h264"), scratch / "clip:1.mp4");
  BridgeClient bridge(BridgeOptions().with_cwd(scratch.path()));
  for (auto [input, output] : {std::pair{"-clip.mp4", "-out.gif"}, {"clip:1.mp4", "out:1.gif"}}) {
    SCOPED_TRACE(input);
    Json options = render_options(input, "gif");
    options["output"] = output;
    Json answer = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    // The test's own working directory is not the bridge's, so the file is looked up through the
    // scratch path.
    EXPECT_EQ(answer["ok"].get<std::uint64_t>(), fs::file_size(scratch / output));
    EXPECT_EQ(parse_animation(read_file(scratch / output))->frames, 10u);
  }
}

// File names are commonly limited to 255 bytes, not characters. 251 plus the 4 of ".gif" gives
// exactly 255; 125 two-byte letters give 254, and one more would pass the limit. A working file
// named by adding a suffix to such a name could not be created.
TEST(Export, NamesAsLongAsTheSystemAllowsStillExport) {
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "é";  // 250 bytes, cut between characters
  for (const std::string& stem : {std::string(251, 'n'), accented}) {
    ScratchDir scratch;
    fs::path output = scratch / (stem + ".gif");
    Json options = render_options(fixture_clip("h264"), "gif");
    options["output"] = output.string();
    BridgeClient bridge;
    Json answer = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"].get<std::uint64_t>(), fs::file_size(output));
    EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{output.filename()});
  }
}

}  // namespace
}  // namespace zelvo::test

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "bridge_faults_support.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

const std::string kFailed = "La conversion a échoué.\n";

// Several seconds of work with a progress block about every half second: long enough to act
// while it runs, and always cancelled.
Json long_export(const fs::path& output) {
  Json options = render_options(fixture_clip("h264"), "apng");
  options["start"] = 0;
  options["end"] = 4;
  options["fps"] = 50;
  options["width"] = 1280;
  options["output"] = output.string();
  return options;
}

// The widths the running ffmpeg children of `parent` scale to, one entry per width.
std::set<std::string> export_widths(pid_t parent) {
  std::set<std::string> widths;
  for (pid_t child : child_processes(parent)) {
    std::string cmdline;
    try {
      cmdline = read_file("/proc/" + std::to_string(child) + "/cmdline");
    } catch (const std::exception&) {
      continue;  // it ended while being read
    }
    const auto at = cmdline.find("scale=");
    if (at != std::string::npos)
      widths.insert(cmdline.substr(at + 6, cmdline.find(':', at) - at - 6));
  }
  return widths;
}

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
  std::uint32_t frames;
  std::optional<std::uint16_t> gif_loop;
  std::optional<std::uint32_t> apng_plays;
  int colour_type;  // PNG only
  bool alpha;
};
// gtest prints the case by its name, not as the bytes of the struct.
void PrintTo(const ExportCase& c, std::ostream* os) {
  *os << c.name;
}

class ExportFormats : public ::testing::TestWithParam<ExportCase> {};

TEST_P(ExportFormats, WritesTheAnimationItWasAskedFor) {
  const auto& c = GetParam();
  ScratchDir scratch;
  fs::path output = scratch / ("out" + c.extension);
  Json options = render_options(fixture_clip(c.source), c.settings.value("format", "gif"));
  options.update(c.settings);
  options["output"] = output.string();

  BridgeClient bridge;
  Json answer = bridge.call("export_animation", {{"options", options}});

  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_TRUE(answer["ok"].is_number_unsigned()) << answer.dump();
  EXPECT_EQ(answer["ok"].get<std::uint64_t>(), fs::file_size(output));
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{output.filename()});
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
  EXPECT_TRUE(std::is_sorted(ratios.begin(), ratios.end()));
  EXPECT_GE(ratios.front(), 0.0);
  EXPECT_LE(ratios.back(), 1.0);
  // ffmpeg's last block reports the start of the last frame.
  const double frame_time = 1.0 / options["fps"].get<double>();
  const double duration = options["end"].get<double>() - options["start"].get<double>();
  EXPECT_GE(ratios.back(), 1.0 - frame_time / duration - 0.02);
}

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
        // The GIF muxer takes -1 to 65535: counts beyond are clamped, never a failure.
        ExportCase{"GifLoopCountBelowTheRangePlaysOnce",
                   "h264",
                   {{"loopCount", -5}},
                   ".gif",
                   160,
                   10,
                   {},
                   {},
                   -1,
                   false},
        ExportCase{"GifLoopCountAboveTheRange",
                   "h264",
                   {{"loopCount", 70000}},
                   ".gif",
                   160,
                   10,
                   65535,
                   {},
                   -1,
                   false},
        // Our own GIF engine makes the same animation as palettegen: frames, size and loop.
        ExportCase{"OwnEngineGifLoopsForever",
                   "h264",
                   {{"gifEngine", "imagequant"}},
                   ".gif",
                   160,
                   10,
                   0,
                   {},
                   -1,
                   false},
        ExportCase{"OwnEngineGifPlaysOnceAtLowQuality",
                   "noisy_motion",
                   {{"gifEngine", "imagequant"},
                    {"gifQuality", 0},
                    {"loopCount", -1},
                    {"fps", 5},
                    {"width", 97},
                    {"colors", 32},
                    {"dither", "none"}},
                   ".gif",
                   97,
                   5,
                   {},
                   {},
                   -1,
                   false},
        ExportCase{"OwnEngineGifFromATransparentSource",
                   "alpha_mov",
                   {{"gifEngine", "imagequant"}, {"start", 0}, {"end", 1}, {"loopCount", 2}},
                   ".gif",
                   160,
                   10,
                   2,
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
        // The palette holds the transparent entries the encoder leaves unchanged pixels
        // with; no pixel is drawn transparent (conversion_args_transparency_test).
        ExportCase{"ApngPalette",
                   "h264",
                   {{"format", "apng"}, {"apngPalette", true}},
                   ".png",
                   160,
                   10,
                   {},
                   0,
                   3,
                   true},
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
  for (bool earlier_file : {true, false})
    for (bool own_engine : {false, true}) {
      SCOPED_TRACE(earlier_file ? "earlier file at the destination" : "no earlier file");
      SCOPED_TRACE(own_engine ? "a GIF of our own engine" : "an APNG");
      ScratchDir scratch;
      fs::path output = scratch / "out.png";
      const std::string earlier = "an animation the user made before";
      if (earlier_file) write_file(output, earlier);

      BridgeClient bridge;
      Json options = long_export(output);
      if (own_engine) {
        options["format"] = "gif";
        options["gifEngine"] = "imagequant";
      }
      int id = bridge.send("export_animation", {{"options", options}});
      ASSERT_TRUE(bridge.wait_until(has_progress));
      EXPECT_EQ(bridge.call("cancel_conversion"), (Json{{"id", 2}, {"ok", nullptr}}));
      EXPECT_EQ(bridge.call("cancel_conversion"), (Json{{"id", 3}, {"ok", nullptr}}));
      EXPECT_EQ(bridge.answer(id), (Json{{"id", id}, {"error", "cancelled"}}));

      if (earlier_file) {
        EXPECT_EQ(read_file(output), earlier);
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.png"});
      } else {
        EXPECT_TRUE(directory_entries(scratch.path()).empty());
      }
    }
}

// In a sparse video a render first looks up the frame on screen, which may decode for long. A
// cancel ends the lookup of an export, and a newer preview the lookup of the one before.
TEST(Export, CancelAndNewerPreviewsEndTheFrameLookups) {
  struct Case {
    std::string name, cmd, stopped_with;
  };
  const std::vector<Case> cases = {
      {"an export, then a cancel", "export_animation", "cancelled"},
      {"a preview, then a newer one", "render_preview_frame",
       "Remplacée par une demande plus récente."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch, tools;
    // The first lookup (decoding to nowhere, with showinfo) takes a minute; the rest is ffmpeg.
    const fs::path looking = scratch / "looking";
    const std::string mark = "'" + looking.string() + "'";
    write_fake_ffmpeg(tools.path(),
                      "#!/bin/sh\ncase \"$*\" in *'-vf showinfo -f null -'*)\n  [ -e " + mark +
                          " ] || { touch " + mark + "; exec sleep 60; };;\nesac\nexec '" +
                          real_ffmpeg().string() + "' \"$@\"\n");
    BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(tools.path()));
    Json options = render_options(fixture_clip("one_fps"), "gif");
    options["output"] = (scratch / "out.gif").string();
    const Json args = c.cmd == "export_animation" ? Json{{"options", options}}
                                                  : Json{{"options", options}, {"time", 2.5}};
    const int first = bridge.send(c.cmd, args);
    ASSERT_TRUE(eventually([&] { return fs::exists(looking); }, 60s));
    const int second =
        c.cmd == "export_animation" ? bridge.send("cancel_conversion") : bridge.send(c.cmd, args);
    // A child that ended by itself just before may still await its reaper for a moment.
    EXPECT_TRUE(eventually(
        [&] {
          const auto children = child_processes(bridge.pid());
          return std::none_of(children.begin(), children.end(), [](pid_t child) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            return std::getline(comm, name) && name == "sleep";
          });
        },
        5s))
        << "the lookup still runs";
    EXPECT_EQ(bridge.answer(first).value("error", ""), c.stopped_with);
    EXPECT_TRUE(bridge.answer(second).contains("ok"));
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
  ASSERT_TRUE(bridge.wait_until([&](const std::vector<Json>& lines) {
    return lines.size() > answered &&
           has_progress(std::vector<Json>(lines.begin() + answered, lines.end()));
  }));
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
  auto long_one = [&](int width) {
    Json options = long_export(output);
    options["width"] = width;
    return Json{{"options", options}};
  };
  // An export may run several ffmpeg at once, one per part of its selection: count the exports
  // by the width their ffmpeg draw.
  auto running = [&](std::size_t n) {
    return eventually([&] { return export_widths(bridge.pid()).size() == n; }, 60s);
  };

  // Three at once, all cancelled by one call: those still waiting for a render slot too (the
  // parts of the first may hold most of them).
  std::vector<int> first;
  for (int width : {1280, 1200, 1120})
    first.push_back(bridge.send("export_animation", long_one(width)));
  ASSERT_TRUE(eventually([&] { return !export_widths(bridge.pid()).empty(); }, 60s));
  EXPECT_EQ(bridge.call("cancel_conversion").value("ok", Json(1)), nullptr);
  // A child that ended by itself just before may still await its reaper for a moment.
  EXPECT_TRUE(eventually([&] { return child_processes(bridge.pid()).empty(); }, 5s))
      << "a cancel left an export running";
  for (int id : first) EXPECT_EQ(bridge.answer(id).value("error", ""), "cancelled") << id;
  EXPECT_EQ(read_file(output), "earlier");

  // A long one runs while four short ones come and finish beside it; then a cancel ends the long
  // one.
  const int long_id = bridge.send("export_animation", long_one(1920));
  ASSERT_TRUE(running(1));
  std::map<int, int> widths;  // request id -> width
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
  ASSERT_TRUE(sizes.contains(static_cast<int>(animation->width))) << animation->width;
  EXPECT_EQ(sizes[static_cast<int>(animation->width)], last.size());

  EXPECT_TRUE(running(1)) << "the long export no longer runs";
  EXPECT_EQ(bridge.call("cancel_conversion").value("ok", Json(1)), nullptr);
  EXPECT_EQ(bridge.answer(long_id).value("error", ""), "cancelled");
  EXPECT_EQ(read_file(output), last);
  EXPECT_TRUE(child_processes(bridge.pid()).empty());
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.png"});
  EXPECT_EQ(bridge.finish(), 0);
}

// Exports side by side each tell their own progress: the events carry the call's number and
// destination, and each export's bar only goes forward, also for two with one destination.
TEST(Export, ProgressEventsSayWhichExportTheyBelongTo) {
  ScratchDir scratch;
  BridgeClient bridge;
  const std::vector<std::pair<fs::path, std::string>> exports = {
      {scratch / "a.gif", "gif"}, {scratch / "a.gif", "gif"}, {scratch / "b.png", "apng"}};
  std::vector<int> ids;
  for (const auto& [output, format] : exports) {
    Json options = render_options(fixture_clip("h264"), format);
    options.update({{"start", 0}, {"end", 3}, {"output", output.string()}});
    ids.push_back(bridge.send("export_animation", {{"options", options}}));
  }
  for (int id : ids) EXPECT_TRUE(bridge.answer(id).contains("ok")) << id;
  std::map<std::uint64_t, std::vector<double>> ratios;  // the call's number -> its ratios
  for (const Json& line : bridge.messages()) {
    if (line.value("event", "") != "export-progress") continue;
    const Json& payload = line["payload"];
    const auto number = payload.value("export", std::uint64_t{0});
    ASSERT_TRUE(number >= 1 && number <= exports.size()) << line.dump();
    EXPECT_EQ(payload["output"], exports[number - 1].first.string()) << line.dump();
    ratios[number].push_back(payload["ratio"].get<double>());
  }
  ASSERT_EQ(ratios.size(), exports.size());
  for (const auto& [number, bar] : ratios)
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << "export " << number;
}

// Every file below `dir` with its contents (a link shows as "-> target"), to show nothing
// changed.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto name = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink())
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      files[name] = read_file(entry.path());
    else
      files[name] = "(other)";
  }
  return files;
}

// Destinations that must be refused before ffmpeg starts, leaving every file as it was.
TEST(Export, RefusesTheSourceItselfAFolderAndSpecialFiles) {
  const std::string source_text =
      kFailed +
      "La destination est la vidéo source elle-même : choisissez un autre nom de fichier.";
  const std::string folder_text =
      kFailed + "La destination est un dossier : choisissez un nom de fichier.";
  const std::string special_text =
      kFailed +
      "La destination n'est pas un fichier ordinaire : choisissez un autre nom de fichier.";
  struct Case {
    std::string label, input, output, expected;
  };
  const std::vector<Case> cases = {
      {"the same path", "clips/clip.mp4", "clips/clip.mp4", source_text},
      {"spelt with ./", "clips/clip.mp4", "./clips/./clip.mp4", source_text},
      {"spelt with ..", "clips/clip.mp4", "clips/../clips/clip.mp4", source_text},
      {"absolute against relative", "clips/clip.mp4", "", source_text},  // output set below
      {"a symlink to it", "clips/clip.mp4", "link.gif", source_text},
      {"a hard link to it", "clips/clip.mp4", "hard.gif", source_text},
      {"a link to the input's link", "link.gif", "clips/clip.mp4", source_text},
      {"an existing folder", "clips/clip.mp4", "clips", folder_text},
      {"a link to a folder", "clips/clip.mp4", "folder-link.gif", folder_text},
      {"a named pipe", "clips/clip.mp4", "pipe.gif", special_text},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir scratch;
    fs::create_directory(scratch / "clips");
    fs::copy_file(fixture_clip("h264"), scratch / "clips" / "clip.mp4");
    fs::create_symlink("clips/clip.mp4", scratch / "link.gif");
    fs::create_hard_link(scratch / "clips" / "clip.mp4", scratch / "hard.gif");
    fs::create_directory_symlink("clips", scratch / "folder-link.gif");
    ASSERT_EQ(::mkfifo((scratch / "pipe.gif").c_str(), 0600), 0);
    if (c.output.empty()) c.output = (scratch / "clips" / "clip.mp4").string();
    const auto before = tree(scratch.path());

    BridgeClient bridge(BridgeOptions().with_cwd(scratch.path()));
    Json options = render_options(c.input, "gif");
    options["output"] = c.output;
    Json answer = bridge.call("export_animation", {{"options", options}});
    EXPECT_EQ(answer.value("error", ""), c.expected) << answer.dump();
    EXPECT_EQ(tree(scratch.path()), before);
  }
}

// Names the atomic replace must still honour: a link is written through to its target (and
// stays a link), special mode bits never reach the new file, a dotfile or a name that reads as
// another container still gets the chosen format, and nothing else is left in either folder.
TEST(Export, WritesTheFileTheDestinationNames) {
  struct Case {
    std::string label, format, output;
    std::string link = {};    // when set, `output` links to this, relative to the scratch folder
    mode_t earlier_mode = 0;  // when set, an earlier file with this mode stands at the target
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere", "gif", "link.gif", "elsewhere/anim.gif", 0644},
      {"a link to nothing yet", "apng", "link.png", "elsewhere/new.png"},
      {"a link to a link", "gif", "link.gif", "second.gif"},
      {"setuid, setgid and sticky bits", "gif", "anim.gif", "", 07755},
      {"a dotfile .gif", "gif", ".gif"},
      {"a dotfile .png", "apng", ".png"},
      {"a GIF named .mp4", "gif", "anim.mp4"},
      {"a GIF named as a sequence", "gif", "pat%d.png"},
      {"a GIF named as a playlist", "gif", "list.m3u8"},
      {"an APNG named as a sequence", "apng", "img%03d.apng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir scratch;
    fs::create_directory(scratch / "elsewhere");
    if (c.link == "second.gif") {
      fs::create_symlink("elsewhere/final.gif", scratch / "second.gif");
    }
    if (!c.link.empty()) fs::create_symlink(c.link, scratch / c.output);
    const fs::path target = c.link.empty()           ? scratch / c.output
                            : c.link == "second.gif" ? scratch / "elsewhere" / "final.gif"
                                                     : scratch / c.link;
    if (c.earlier_mode != 0) {
      write_file(target, "earlier");
      ASSERT_EQ(::chmod(target.c_str(), c.earlier_mode), 0);
    }
    const auto before = directory_entries(scratch.path());
    const auto before_elsewhere = directory_entries(scratch / "elsewhere");

    BridgeClient bridge(BridgeOptions().with_cwd(scratch.path()));
    Json options = render_options(fixture_clip("h264"), c.format);
    options["output"] = c.output;
    Json answer = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();

    const std::string bytes = read_file(target);
    EXPECT_EQ(answer["ok"].get<std::uint64_t>(), bytes.size());
    auto animation = parse_animation(bytes);
    ASSERT_TRUE(animation) << "not a whole animation";
    EXPECT_EQ(animation->kind,
              c.format == "gif" ? AnimationFile::Kind::gif : AnimationFile::Kind::png);
    EXPECT_EQ(animation->frames, 10u);
    if (!c.link.empty()) {
      EXPECT_TRUE(fs::is_symlink(scratch / c.output)) << "the link was replaced";
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << std::oct << st.st_mode;
    if (c.earlier_mode != 0) {
      EXPECT_EQ(st.st_mode & 0777, c.earlier_mode & 0777) << std::oct << st.st_mode;
    }
    // Only the file written is new, in either folder.
    auto after = directory_entries(scratch.path());
    auto after_elsewhere = directory_entries(scratch / "elsewhere");
    std::sort(after.begin(), after.end());
    std::sort(after_elsewhere.begin(), after_elsewhere.end());
    auto expected = before, expected_elsewhere = before_elsewhere;
    auto& grows = target.parent_path() == scratch.path() ? expected : expected_elsewhere;
    if (std::find(grows.begin(), grows.end(), target.filename()) == grows.end())
      grows.push_back(target.filename());
    std::sort(expected.begin(), expected.end());
    std::sort(expected_elsewhere.begin(), expected_elsewhere.end());
    EXPECT_EQ(after, expected);
    EXPECT_EQ(after_elsewhere, expected_elsewhere);
  }
}

// Runs `args` as another user, as that user's own programs would run.
void run_as(uid_t uid, const std::vector<std::string>& args) {
  std::vector<std::string> full{"setpriv", "--reuid=" + std::to_string(uid),
                                "--regid=" + std::to_string(uid), "--clear-groups"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : full) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << full.back();
}

// Two users: another one plants links where it may write, and the export, run by this one,
// follows a link only where the kernel's protected_symlinks rule would, whatever the system's
// setting. Refused, nothing changes on either side of the link.
TEST(Export, FollowsADestinationLinkOnlyWhereTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root";
  constexpr uid_t kOther = 4242;  // a second user: links it makes are its own
  const std::string refused =
      kFailed +
      "La destination passe par un lien qu'un autre utilisateur a posé dans un dossier partagé : "
      "choisissez un autre nom de fichier.";
  struct Case {
    std::string label;
    std::string output;   // relative to the scratch folder
    std::string written;  // where the GIF lands; empty when refused
  };
  // shared: sticky and world-writable, this user's (as /tmp is root's); theirs: the same, the
  // other user's; open: world-writable, not sticky; private: this user's alone.
  const std::vector<Case> cases = {
      {"another user's link in a shared folder, onto a private file", "shared/clip.gif", ""},
      {"another user's link in a shared folder, to a new private file", "shared/new.gif", ""},
      {"another user's link to a private folder, on the way", "shared/folder/x.gif", ""},
      {"a link of one's own that leads through another user's", "private/mine.gif", ""},
      {"one's own link in a shared folder", "shared/own.gif", "private/own-target.gif"},
      {"a link of the shared folder's owner", "theirs/clip.gif", "private/theirs-target.gif"},
      {"another user's link in a folder that is not sticky", "open/clip.gif",
       "private/open-target.gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    for (auto [name, mode] :
         {std::pair{"shared", 01777}, {"theirs", 01777}, {"open", 0777}, {"private", 0700}}) {
      fs::create_directory(scratch / name);
      ASSERT_EQ(::chmod((scratch / name).c_str(), mode), 0);
    }
    ASSERT_EQ(::chown((scratch / "theirs").c_str(), kOther, kOther), 0);
    write_file(scratch / "private" / "secret.txt", "secret");
    const fs::path priv = scratch / "private";
    run_as(kOther, {"ln", "-s", (priv / "secret.txt").string(), (scratch / "shared/clip.gif")});
    run_as(kOther, {"ln", "-s", (priv / "planted.gif").string(), (scratch / "shared/new.gif")});
    run_as(kOther, {"ln", "-s", priv.string(), (scratch / "shared/folder")});
    run_as(kOther,
           {"ln", "-s", (priv / "theirs-target.gif").string(), scratch / "theirs/clip.gif"});
    run_as(kOther, {"ln", "-s", (priv / "open-target.gif").string(), scratch / "open/clip.gif"});
    fs::create_symlink(scratch / "shared/clip.gif", priv / "mine.gif");
    fs::create_symlink(priv / "own-target.gif", scratch / "shared/own.gif");
    const auto before = tree(scratch.path());

    BridgeClient bridge;
    Json options = render_options(fixture_clip("h264"), "gif");
    options["output"] = (scratch / c.output).string();
    Json answer = bridge.call("export_animation", {{"options", options}});
    if (c.written.empty()) {
      EXPECT_EQ(answer.value("error", ""), refused) << answer.dump();
      EXPECT_EQ(tree(scratch.path()), before);
      continue;
    }
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    auto after = tree(scratch.path());
    auto animation = parse_animation(after[c.written]);
    ASSERT_TRUE(animation) << "no animation at " << c.written;
    EXPECT_EQ(animation->frames, 10u);
    after.erase(c.written);
    EXPECT_EQ(after, before);
  }
}

std::string numbered_stderr_script() {
  // 25 lines: padded ones to show trimming, line 10 empty. Writes a partial file first, as a
  // real ffmpeg would, to show it goes away; a run whose output is "-" (a frame lookup) writes
  // nothing, not a file of that name where the tests run, nor does the description of the
  // source, whose last argument is the source itself.
  std::string script =
      "#!/bin/sh\nfor last; do :; done\n"
      "case \"$last\" in -|/proc/*) ;; *) printf 'partial' > \"${last#file:}\" ;; esac\n";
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
    ScratchDir fake, scratch;
    write_fake_ffmpeg(fake.path(), c.script);
    fs::path output = scratch / "out.gif";
    write_file(output, "earlier");
    Json options = render_options(fixture_clip("h264"), "gif");
    options["output"] = output.string();

    BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(fake.path()));
    Json answer = bridge.call("export_animation", {{"options", options}});
    EXPECT_EQ(answer.value("error", ""), c.expected) << answer.dump();
    EXPECT_EQ(read_file(output), "earlier");
    EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.gif"});
  }
}

TEST(Export, ASelectionWithNoFrameFailsAndKeepsTheEarlierFile) {
  // Far past the clip's end ffmpeg writes nothing yet exits 0, and no frame is on screen
  // there to start from instead.
  ScratchDir scratch;
  fs::path output = scratch / "out.gif";
  write_file(output, "earlier");
  Json options = render_options(fixture_clip("h264"), "gif");
  options["output"] = output.string();
  options["start"] = 100.0;
  options["end"] = 100.5;
  BridgeClient bridge;
  Json answer = bridge.call("export_animation", {{"options", options}});
  EXPECT_TRUE(answer.value("error", "").starts_with(kFailed)) << answer.dump();
  EXPECT_EQ(read_file(output), "earlier");
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.gif"});
}

// An end no video reaches gets ffmpeg's own answer, never the text of a number that did not
// convert: every time is bounded before the parts' times are counted in milliseconds.
TEST(Export, AnEndPastAnyVideoGetsFfmpegsAnswer) {
  ScratchDir scratch;
  BridgeClient bridge;
  for (const std::string format : {"apng", "gif"}) {
    SCOPED_TRACE(format);
    Json options = render_options(fixture_clip("h264"), format);
    options.update(
        {{"start", 0}, {"end", 1e17}, {"width", 48}, {"output", (scratch / "out").string()}});
    Json answer = bridge.call("export_animation", {{"options", options}});
    if (answer.contains("ok")) continue;
    const std::string error = answer.value("error", "");
    EXPECT_TRUE(error.starts_with(kFailed + "Error")) << error;
  }
}

TEST(Export, UnwritableDestinationFolderIsReportedBeforeFfmpegRuns) {
  ScratchDir scratch;
  Json options = render_options(fixture_clip("h264"), "gif");
  options["output"] = (scratch / "missing" / "out.gif").string();
  BridgeClient bridge;
  Json answer = bridge.call("export_animation", {{"options", options}});
  EXPECT_EQ(answer.value("error", ""),
            kFailed +
                "Impossible d'écrire dans le dossier de destination : No such file or directory "
                "(os error 2)");
}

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
    EXPECT_EQ(answer["ok"].get<std::uint64_t>(), fs::file_size(scratch / output));
    EXPECT_EQ(parse_animation(read_file(scratch / output))->frames, 10u);
  }
}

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

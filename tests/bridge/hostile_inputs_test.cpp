// Odd files and odd path names, sent through zelvo-bridge as the page would send them. Each
// answer must be a success or one of the system's own texts, and the bridge must stay alive.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "bridge_faults_support.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

const std::string kUnrecognised = "Format vidéo non reconnu ou non pris en charge.";

// A short clip whose size tells it apart from every other file of the test.
bool make_clip(const fs::path& path, const std::string& size = "96x64", double seconds = 2,
               int rate = 10, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-f",
                                "lavfi",
                                "-i",
                                "testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
                                    ":duration=" + std::to_string(seconds),
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast"};
  args.insert(args.end(), extra.begin(), extra.end());
  // "file:" keeps names like "-x.mp4" or "concat:x.mp4" a plain local file for the maker too.
  args.push_back("file:" + path.string());
  return run_ffmpeg(args);
}

struct HostileCase {
  std::string label;
  // The name as the request carries it, relative to the scratch directory (the bridge's cwd).
  std::string name;
  std::function<bool(const fs::path& dir)> make;
  // nullopt: the probe must fail with the French text; otherwise the displayed size.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  double duration = 0;  // checked when > 0
};

// Never the input's own name: the GIF input would otherwise be its own destination.
std::string output_name(const std::string& input, const std::string& format) {
  std::string stem = input.substr(0, input.rfind('.'));
  return stem + "-export" + (format == "apng" ? ".png" : ".gif");
}

void expect_system_text(const Json& answer, const std::string& what) {
  ASSERT_FALSE(answer.is_null()) << what << ": no answer";
  if (answer.contains("error")) {
    ASSERT_TRUE(answer["error"].is_string()) << what << ": " << answer.dump();
    EXPECT_TRUE(is_system_text(answer["error"].get<std::string>()))
        << what << ": not a text of ours: " << answer.dump();
  }
}

TEST(HostileInputs, EveryOddFileAndNameGetsASuccessOrOneOfOurTexts) {
  ScratchDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "tmp");

  const std::string description_lookalike =
      "Duration: 99:00:00.00, Stream #0:0: Video: h264, 9999x9999.mp4";
  const std::string not_utf8_on_disk = "bad\xff\xfe.mp4";
  const std::string not_utf8_as_sent = "bad\xEF\xBF\xBD\xEF\xBF\xBD.mp4";  // U+FFFD twice

  const std::vector<HostileCase> cases = {
      {"zero-byte file", "empty.mp4",
       [](const fs::path& d) { return write_file(d / "empty.mp4", ""), true; }, std::nullopt},
      {"a directory", "folder.mp4",
       [](const fs::path& d) { return fs::create_directory(d / "folder.mp4"); }, std::nullopt},
      {"first half of a real MP4", "truncated.mp4",
       [](const fs::path& d) {
         std::string whole = read_file(fixture_clip("h264"));
         write_file(d / "truncated.mp4", whole.substr(0, whole.size() / 2));
         return true;
       },
       std::nullopt},
      {"text that is no video", "notes.mp4",
       [](const fs::path& d) { return write_file(d / "notes.mp4", "not a video\n"), true; },
       std::nullopt},
      {"a GIF as input", "anim.gif",
       [](const fs::path& d) {
         return run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1",
                            (d / "anim.gif").string()});
       },
       std::pair<std::uint32_t, std::uint32_t>{64, 48}, 1.0},
      // The APNG demuxer reports no duration ("Duration: N/A"): decoding tells it.
      {"an APNG as input", "anim.apng",
       [](const fs::path& d) {
         return run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-plays",
                            "0", "-f", "apng", (d / "anim.apng").string()});
       },
       std::pair<std::uint32_t, std::uint32_t>{64, 48}, 1.0},
      {"audio only", "sound.m4a",
       [](const fs::path& d) {
         return run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
                            (d / "sound.m4a").string()});
       },
       std::nullopt},
      {"odd dimensions 85x33", "odd.mp4",
       [](const fs::path& d) {
         // lavfi sources round sizes to even numbers, so the clip is scaled (with square
         // pixels, which scale alone would not keep); 4:4:4 lets the encoder keep both odd
         // sides.
         return make_clip(d / "odd.mp4", "96x64", 2, 10,
                          {"-vf", "scale=85:33,setsar=1", "-pix_fmt", "yuv444p"});
       },
       std::pair<std::uint32_t, std::uint32_t>{85, 33}, 2.0},
      {"one frame", "single.mp4",
       [](const fs::path& d) {
         return make_clip(d / "single.mp4", "96x64", 2, 10, {"-frames:v", "1"});
       },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}},
      {"ten minutes, low resolution", "long.mp4",
       [](const fs::path& d) { return make_clip(d / "long.mp4", "64x48", 600, 5); },
       std::pair<std::uint32_t, std::uint32_t>{64, 48}, 600.0},
      {"name with spaces", "my clip  2.mp4",
       [](const fs::path& d) { return make_clip(d / "my clip  2.mp4"); },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      {"name with quotes", "it's \"quoted\".mp4",
       [](const fs::path& d) { return make_clip(d / "it's \"quoted\".mp4"); },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      {"relative name with a leading dash", "-x.mp4",
       [](const fs::path& d) { return make_clip(d / "-x.mp4"); },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      // Read as ffmpeg's concat protocol, this would open x.mp4, whose size differs.
      {"relative name that reads as a protocol", "concat:x.mp4",
       [](const fs::path& d) {
         return make_clip(d / "x.mp4", "160x120") && make_clip(d / "concat:x.mp4");
       },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      // ffmpeg reads "subfile," as a protocol even with a slash before the colon.
      {"relative name that reads as the subfile protocol", "subfile,a/b:c.mp4",
       [](const fs::path& d) {
         return fs::create_directory(d / "subfile,a") && make_clip(d / "subfile,a" / "b:c.mp4");
       },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      // ffmpeg's image demuxer reads "%d" in a picture's name as a numbered sequence, which
      // would describe and draw holiday1.png and holiday2.png instead.
      {"a picture whose name reads as a numbered sequence", "holiday%d.png",
       [](const fs::path& d) {
         auto still = [&](const std::string& size, const std::string& name) {
           return run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=1", "-frames:v",
                              "1", "-f", "image2", "-update", "1", "file:" + (d / name).string()});
         };
         return still("56x40", "holiday%d.png") && still("80x60", "holiday1.png") &&
                still("100x76", "holiday2.png");
       },
       std::pair<std::uint32_t, std::uint32_t>{56, 40}},
      {"relative name with a colon", "a:b.mp4",
       [](const fs::path& d) { return make_clip(d / "a:b.mp4"); },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      {"non-ASCII letters", "vidéo été 日本.mp4",
       [](const fs::path& d) { return make_clip(d / "vidéo été 日本.mp4"); },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      {"a newline in the name", "two\nlines.mp4",
       [](const fs::path& d) { return make_clip(d / "two\nlines.mp4"); },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      {"control characters in the name", "ctl\x01\x1b.mp4",
       [](const fs::path& d) { return make_clip(d / "ctl\x01\x1b.mp4"); },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      // ffmpeg echoes the name in its description; the name must not be read as one.
      {"name that reads like ffmpeg's description", description_lookalike,
       [&](const fs::path& d) { return make_clip(d / description_lookalike); },
       std::pair<std::uint32_t, std::uint32_t>{96, 64}, 2.0},
      {"missing file whose name reads like a description",
       "Duration: 00:00:04.00, Stream #0:0: Video: h264, 320x240 missing.mp4",
       [](const fs::path&) { return true; }, std::nullopt},
      // JSON text cannot carry these bytes; what arrives is the name with U+FFFD in their place,
      // which names no file.
      {"bytes that are not UTF-8", not_utf8_as_sent,
       [&](const fs::path& d) { return make_clip(d / not_utf8_on_disk); }, std::nullopt},
  };

  for (const auto& c : cases) ASSERT_TRUE(c.make(d)) << "could not make: " << c.label;

  BridgeOptions options;
  options.env = {{"TMPDIR", (d / "tmp").string()}};
  options.cwd = d;
  BridgeClient bridge(options);
  int format_turn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json probe = bridge.answer(bridge.send("probe_video", {{"path", c.name}}));
    expect_system_text(probe, "probe");
    if (!c.size) {
      EXPECT_EQ(probe.value("error", ""), kUnrecognised) << probe.dump();
      continue;
    }
    ASSERT_TRUE(probe.contains("ok")) << probe.dump();
    const Json& info = probe["ok"];
    EXPECT_EQ(info["width"], c.size->first);
    EXPECT_EQ(info["height"], c.size->second);
    if (c.duration > 0) {
      EXPECT_NEAR(info["duration"].get<double>(), c.duration, 0.2);
    }

    const double duration = info["duration"].get<double>();
    Settings settings;
    settings.input = c.name;
    settings.format = (format_turn++ % 2 == 0) ? "gif" : "apng";
    settings.width = 32;
    settings.fps = 5;
    settings.start = 0;
    settings.end = duration;
    settings.output = output_name(c.name, settings.format);

    // Late in the video, but no later than the page asks: the start of the last frame.
    const double fps = info["fps"].get<double>();
    const double late =
        std::max(0.0, std::min(duration * 0.9, duration - std::max(0.05, fps > 0 ? 1 / fps : 0)));
    Json preview = bridge.answer(
        bridge.send("render_preview_frame", {{"options", settings.json()}, {"time", late}}));
    expect_system_text(preview, "preview");
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    const std::string prefix =
        settings.format == "gif" ? "data:image/gif;base64," : "data:image/png;base64,";
    EXPECT_TRUE(preview["ok"].get<std::string>().starts_with(prefix));
    EXPECT_GT(preview["ok"].get<std::string>().size(), prefix.size()) << "an empty image";

    Json estimate = bridge.answer(bridge.send("estimate_output_size", options_args(settings)));
    expect_system_text(estimate, "estimate");
    ASSERT_TRUE(estimate.contains("ok")) << estimate.dump();
    EXPECT_TRUE(estimate["ok"].is_number_unsigned()) << estimate.dump();

    // The end of the video: for the long one, a seek far into it.
    settings.start = std::max(0.0, duration - 2);
    Json exported = bridge.answer(bridge.send("export_animation", options_args(settings)));
    expect_system_text(exported, "export");
    ASSERT_TRUE(exported.contains("ok")) << exported.dump();
    std::string bytes = read_file(d / settings.output);
    EXPECT_EQ(exported["ok"].get<std::uint64_t>(), bytes.size());
    auto animation = parse_animation(bytes);
    ASSERT_TRUE(animation) << "not a valid animation: " << settings.output;
    EXPECT_EQ(animation->kind,
              settings.format == "gif" ? AnimationFile::Kind::gif : AnimationFile::Kind::png);
    EXPECT_EQ(animation->width, 32u);
    EXPECT_GE(animation->frames, 1u);
  }

  // A request line with those bytes raw is not JSON text: the bridge says so and goes on.
  std::string raw = "{\"id\":1,\"cmd\":\"probe_video\",\"args\":{\"path\":\"" + not_utf8_on_disk +
                    "\"}}\n{\"id\":2,\"cmd\":\"cancel_conversion\"}\n";
  auto lines = run_bridge_with_input(raw);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      Json::parse(lines[0]),
      (Json{{"id", nullptr}, {"error", "invalid request: expected {\"id\", \"cmd\", \"args\"}"}}));
  EXPECT_EQ(Json::parse(lines[1]), (Json{{"id", 2}, {"ok", nullptr}}));

  // Still alive and answering, with nothing left behind.
  Json after = bridge.call("probe_video", {{"path", fixture_clip("h264").string()}});
  EXPECT_TRUE(after.contains("ok")) << after.dump();
  EXPECT_TRUE(process_alive(bridge.pid()));
  EXPECT_TRUE(child_processes(bridge.pid()).empty());
  EXPECT_TRUE(leftover_temp_files(d / "tmp").empty());
  EXPECT_TRUE(partial_files(d).empty());
  EXPECT_EQ(bridge.finish(), 0);
}

const std::string kSourceGone =
    "La vidéo n'est plus là : elle a été déplacée, renommée ou supprimée depuis son ouverture.";
const std::string kSourceChanged =
    "La vidéo a été modifiée pendant la conversion : le résultat ne serait pas celui de la vidéo "
    "ouverte.";

// A source that keeps the export busy for a while: grain defeats the encoder, so that ffmpeg
// reads the file as it goes.
bool make_grainy_clip(const fs::path& path, const std::string& size) {
  return run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25:duration=4", "-vf",
                     "noise=alls=60:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "8",
                     "-g", "25", "file:" + path.string()});
}

// What takes the source's name while an export reads it. Every pass reads the file that was
// opened when the export began: a file put in its place is never read, and one written to
// fails the export instead of giving frames of two videos, or too few.
TEST(HostileInputs, EveryPassOfAnExportReadsTheFileOpenedAtItsStart) {
  ScratchDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "tmp");
  ASSERT_TRUE(make_grainy_clip(d / "original.mp4", "320x240"));
  ASSERT_TRUE(make_grainy_clip(d / "other.mp4", "320x180"));
  const std::string original = read_file(d / "original.mp4");
  const std::string other = read_file(d / "other.mp4");

  struct Change {
    std::string label;
    std::function<void(const fs::path& source)> apply;
    bool fails;  // else the export succeeds with the original's shape
  };
  const std::vector<Change> changes = {
      {"another video copied over it", [&](const fs::path& p) { write_file(p, other); }, true},
      {"cut to its first half", [&](const fs::path& p) { fs::resize_file(p, original.size() / 2); },
       true},
      {"another video renamed over it",
       [&](const fs::path& p) {
         write_file(d / "moved.mp4", other);
         fs::rename(d / "moved.mp4", p);
       },
       false},
      {"a link to another video put in its place",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(d / "other.mp4", p);
       },
       false},
      {"a FIFO put in its place",
       [&](const fs::path& p) {
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       },
       false},
      {"deleted", [&](const fs::path& p) { fs::remove(p); }, false},
  };

  BridgeOptions options;
  options.env = {{"TMPDIR", (d / "tmp").string()}};
  BridgeClient bridge(options);
  for (const auto& change : changes) {
    SCOPED_TRACE(change.label);
    const fs::path source = d / "source.mp4";
    fs::remove(source);
    write_file(source, original);
    Settings settings;
    settings.input = source.string();
    settings.output = (d / "out.gif").string();
    settings.start = 0;
    settings.end = 4;
    settings.fps = 25;
    settings.width = 160;
    fs::remove(settings.output);
    const int id = bridge.send("export_animation", options_args(settings));
    std::vector<pid_t> running;
    ASSERT_TRUE(eventually([&] { return !(running = child_processes(bridge.pid())).empty(); }))
        << "no ffmpeg ran";
    // Held still while the file changes, so that the change lands in the middle of the export.
    for (pid_t child : running) ::kill(child, SIGSTOP);
    change.apply(source);
    for (pid_t child : running) ::kill(child, SIGCONT);
    Json exported = bridge.answer(id, 60s);
    ASSERT_FALSE(exported.is_null()) << "no answer";
    if (change.fails) {
      EXPECT_EQ(exported.value("error", ""), kSourceChanged) << exported.dump();
      EXPECT_FALSE(fs::exists(settings.output));
      continue;
    }
    ASSERT_TRUE(exported.contains("ok")) << exported.dump();
    auto animation = parse_animation(read_file(settings.output));
    ASSERT_TRUE(animation);
    EXPECT_EQ(animation->height, 120u) << "not the original's shape";
    EXPECT_EQ(animation->frames, 100u);
  }
  EXPECT_TRUE(child_processes(bridge.pid()).empty());
  EXPECT_TRUE(leftover_temp_files(d / "tmp").empty());
  EXPECT_TRUE(partial_files(d).empty());
  EXPECT_EQ(bridge.finish(), 0);
}

// A file cut short whose header still announces its whole length: an export to that length
// fails and says where the frames stop, and the destination keeps what it had. A video whose
// sound outlasts its picture ends cleanly there, and its export succeeds.
TEST(HostileInputs, AnExportOfAVideoCutShortSaysWhereItsPictureStops) {
  ScratchDir dir;
  const fs::path d = dir.path();
  const std::vector<std::string> x264{"-c:v", "libx264", "-preset",   "ultrafast",
                                      "-g",   "25",      "-movflags", "+faststart"};
  auto make = [&](std::vector<std::string> inputs, const fs::path& out) {
    inputs.insert(inputs.end(), x264.begin(), x264.end());
    inputs.push_back(out.string());
    return run_ffmpeg(inputs);
  };
  ASSERT_TRUE(
      make({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=6"}, d / "whole.mp4"));
  const std::string whole = read_file(d / "whole.mp4");
  write_file(d / "cut.mp4", whole.substr(0, whole.size() / 2));
  ASSERT_TRUE(make({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=6", "-f", "lavfi",
                    "-i", "sine=duration=8", "-c:a", "aac"},
                   d / "long-sound.mp4"));

  struct Case {
    std::string input;
    double start, end;
    std::string error_start;  // empty: a success
  };
  const std::vector<Case> cases = {
      {"cut.mp4", 0, 6,
       "La vidéo se termine plus tôt qu'annoncé : ses images s'arrêtent vers 3,0 s au lieu de "
       "6,0 s."},
      {"long-sound.mp4", 5, 8, ""},
  };
  BridgeClient bridge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Json probe = bridge.call("probe_video", {{"path", (d / c.input).string()}});
    ASSERT_TRUE(probe.contains("ok")) << probe.dump();
    EXPECT_NEAR(probe["ok"]["duration"].get<double>(), c.end, 0.05);
    Settings settings;
    settings.input = (d / c.input).string();
    settings.output = (d / "out.gif").string();
    settings.start = c.start;
    settings.end = c.end;
    write_file(settings.output, "earlier");
    Json exported = bridge.call("export_animation", options_args(settings));
    if (c.error_start.empty()) {
      EXPECT_TRUE(exported.contains("ok")) << exported.dump();
      continue;
    }
    EXPECT_TRUE(exported.value("error", "").starts_with(c.error_start)) << exported.dump();
    EXPECT_EQ(read_file(settings.output), "earlier");
    EXPECT_TRUE(partial_files(d).empty());
  }
  EXPECT_EQ(bridge.finish(), 0);
}

// Between two commands the path may come to name something else. A pipe or a folder is no
// video and is refused at once (a reader of a pipe would wait for a writer); a video gone is
// said to be gone, in French, by every command.
TEST(HostileInputs, APathThatNoLongerNamesAVideoIsRefusedAtOnce) {
  ScratchDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "tmp");
  const fs::path source = d / "clip.mp4";
  ASSERT_TRUE(make_clip(source));

  struct Case {
    std::string label;
    std::function<void()> change;
    std::string probe_error;
    std::string render_error;
  };
  const std::vector<Case> cases = {
      {"a FIFO with no writer",
       [&] {
         fs::remove(source);
         ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
       },
       kUnrecognised, kUnrecognised},
      {"a folder",
       [&] {
         fs::remove(source);
         fs::create_directory(source);
       },
       kUnrecognised, kUnrecognised},
      {"nothing", [&] { fs::remove_all(source); }, kUnrecognised, kSourceGone},
  };

  BridgeOptions options;
  options.env = {{"TMPDIR", (d / "tmp").string()}};
  BridgeClient bridge(options);
  Settings settings;
  settings.input = source.string();
  settings.output = (d / "out.gif").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge.answer(bridge.send("probe_video", {{"path", source.string()}}), 20s)
                  .value("error", "no answer"),
              c.probe_error);
    for (const char* command : {"estimate_output_size", "export_animation"})
      EXPECT_EQ(bridge.answer(bridge.send(command, options_args(settings)), 20s)
                    .value("error", "no answer"),
                c.render_error)
          << command;
    EXPECT_EQ(bridge
                  .answer(bridge.send("render_preview_frame",
                                      {{"options", settings.json()}, {"time", 0.5}}),
                          20s)
                  .value("error", "no answer"),
              c.render_error);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_FALSE(fs::exists(settings.output));
  }
  EXPECT_TRUE(child_processes(bridge.pid()).empty());
  EXPECT_TRUE(leftover_temp_files(d / "tmp").empty());
  EXPECT_EQ(bridge.finish(), 0);
}

// A relative TMPDIR whose name reads as a protocol: every temporary file, the probe's alpha
// test included, is still a plain local file.
TEST(HostileInputs, RelativeTemporaryDirectoryThatReadsAsAProtocol) {
  ScratchDir dir;
  fs::create_directory(dir / "t:mp");
  // bgra64le is no pixel format the probe knows for alpha, so only its decoding test finds it.
  ASSERT_TRUE(
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1,format=bgra64le",
                  "-c:v", "rawvideo", (dir / "deep.nut").string()}));
  BridgeOptions options;
  options.env = {{"TMPDIR", "t:mp"}};
  options.cwd = dir.path();
  BridgeClient bridge(options);
  Json probe = bridge.call("probe_video", {{"path", "deep.nut"}});
  ASSERT_TRUE(probe.contains("ok")) << probe.dump();
  EXPECT_EQ(probe["ok"]["hasAlpha"], true) << probe.dump();

  Settings s;
  s.input = "deep.nut";
  s.format = "apng";
  s.keep_alpha = true;
  Json preview = bridge.call("render_preview_frame", {{"options", s.json()}, {"time", 0.2}});
  EXPECT_TRUE(preview.value("ok", "").starts_with("data:image/png;base64,")) << preview.dump();
  EXPECT_TRUE(leftover_temp_files(dir / "t:mp").empty());
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace zelvo::test

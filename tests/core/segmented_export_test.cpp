#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "bridge_faults_support.hpp"
#include "core/context/app_context.hpp"
#include "core/context/event_sink.hpp"
#include "core/context/render_queue.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_animation.hpp"
#include "core/export/export_destination.hpp"
#include "core/export/segmented_export.hpp"
#include "core/options/export_options.hpp"
#include "core/process/temp_files.hpp"
#include "core/render/conversion_args.hpp"
#include "core/render/export_segments.hpp"
#include "decoded_frames.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

const std::string kFailed = "La conversion a échoué.\n";

// Four seconds at 640 px and 15 fps: enough work to be split in three parts or more.
Json long_selection(const std::string& format, const fs::path& output) {
  Json options = render_options(fixture_clip("h264"), format);
  options["start"] = 0;
  options["end"] = 4;
  options["fps"] = 15;
  options["width"] = 640;
  options["output"] = output.string();
  return options;
}

// A scratch area with its own TMPDIR and an ffmpeg beside a copy of the bridge that logs each
// command line to `log` before it runs `body` (by default, the real ffmpeg).
struct LoggedFfmpeg {
  explicit LoggedFfmpeg(const std::string& body = "") {
    fs::create_directory(scratch / "tmp");
    fs::create_directory(scratch / "bin");
    fs::create_directory(scratch / "out");
    write_fake_ffmpeg(scratch / "bin", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log().string() +
                                           "'\n" + body + "exec '" + real_ffmpeg().string() +
                                           "' \"$@\"\n");
  }
  fs::path log() const { return scratch / "ffmpeg.log"; }
  fs::path out() const { return scratch / "out"; }
  BridgeOptions bridge() const {
    return BridgeOptions()
        .with_env("TMPDIR", (scratch / "tmp").string())
        .with_ffmpeg_dir(scratch / "bin");
  }
  // The command lines of the parts: the renders of a share of the frames into an animation in
  // the private temporary directory (not the palette, nor frames to be read back).
  std::vector<std::string> part_runs() const {
    std::vector<std::string> runs;
    std::istringstream lines(read_file(log()));
    const std::string temp = (scratch / "tmp").string();
    for (std::string line; std::getline(lines, line);) {
      const auto output = line.substr(line.rfind(' ') + 1);
      const bool beside = output.find(out().string() + "/.zelvo-gif-") != std::string::npos;
      if ((output.find(temp) != std::string::npos || beside) &&
          (output.ends_with(".gif") || output.ends_with(".png")) &&
          !output.ends_with("-palette.png"))
        runs.push_back(line);
    }
    return runs;
  }
  ScratchDir scratch;
};

// Here a palette export decodes its source once, as the private temporary directory has room:
// it splits into two parts already, as a full-colour one does.
bool splits(bool /*palette*/) {
  return parts_at_once() >= 2u;
}

// The split export at `output` against the single run of `options` from `start` for
// `duration`, as the export ran it before it was split, written to `whole`: the same frames at
// the same times, within 45 dB where the dither's error diffusion restarts, and at most 3 %
// larger.
void expect_looks_like_one_run(const fs::path& output, const Json& options, double start,
                               double duration, const core::RenderPart& whole_run,
                               const fs::path& whole) {
  auto decoded = core::decode_export_options(options);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(run_ffmpeg(
      core::build_conversion_args(*decoded, whole.string(), start, duration, whole_run)));
  const fs::path scratch = whole.parent_path();
  DecodedFrames one = decode_frames(whole, scratch);
  DecodedFrames parts = decode_frames(output, scratch);
  ASSERT_EQ(parts.pixels.size(), one.pixels.size());
  EXPECT_EQ(parts.times, one.times);
  double worst = kIdentical;
  for (std::size_t i = 0; i < one.pixels.size(); ++i)
    worst = std::min(worst, psnr(one.pixels[i], parts.pixels[i]));
  EXPECT_GE(worst, 45);
  EXPECT_LE(fs::file_size(output), fs::file_size(whole) * 1.03);
}

class SegmentedExport : public ::testing::TestWithParam<Json> {};

TEST_P(SegmentedExport, LongSelectionRendersInPartsAndLooksLikeOneRun) {
  const Json& settings = GetParam();
  const bool palette =
      settings.value("format", "gif") == "gif" || settings.value("apngPalette", false);
  if (!splits(palette)) GTEST_SKIP() << "too few cores: this export keeps one run";
  LoggedFfmpeg ffmpeg;
  const bool gif = settings.value("format", "gif") == "gif";
  const fs::path output = ffmpeg.out() / (gif ? "out.gif" : "out.png");
  Json options = long_selection(settings.value("format", "gif"), output);
  options.update(settings);

  BridgeClient bridge(ffmpeg.bridge());
  Json answer = bridge.call("export_animation", {{"options", options}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"].get<std::uint64_t>(), fs::file_size(output));
  EXPECT_GE(ffmpeg.part_runs().size(), 2u) << read_file(ffmpeg.log());
  if (palette) {
    // The source is decoded once: that run writes the parts' frames into files and feeds the
    // palette pass through a pipe.
    const std::string log = read_file(ffmpeg.log());
    std::istringstream lines(log);
    std::size_t decodes = 0;
    for (std::string line; std::getline(lines, line);) {
      // The source is read through the bridge's descriptor of it.
      const bool reads_source = line.find(" -i /proc/") != std::string::npos;
      if (reads_source && line.find("-filter_complex") != std::string::npos) ++decodes;
      if (line.find("palettegen") != std::string::npos) {
        EXPECT_FALSE(reads_source) << line;
        EXPECT_NE(line.find("pipe:0"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(decodes, 1u) << log;
  }
  EXPECT_EQ(directory_entries(ffmpeg.out()), std::vector<std::string>{output.filename()});
  EXPECT_TRUE(leftover_temp_files(ffmpeg.scratch / "tmp").empty());

  const fs::path whole = ffmpeg.scratch / (gif ? "whole.gif" : "whole.png");
  expect_looks_like_one_run(output, options, 0, 4, {}, whole);
  auto file = parse_animation(read_file(output));
  auto reference = parse_animation(read_file(whole));
  ASSERT_TRUE(file && reference);
  EXPECT_EQ(file->gif_loop, reference->gif_loop);
  EXPECT_EQ(file->apng_plays, reference->apng_plays);

  // One bar over every pass: it never goes back, and moves before the last pass begins.
  auto ratios = bridge.progress_ratios();
  ASSERT_FALSE(ratios.empty());
  EXPECT_TRUE(std::is_sorted(ratios.begin(), ratios.end()));
  EXPECT_LT(ratios.front(), 0.2);
  EXPECT_GE(ratios.back(), 0.9);
}

// A camera-like source: the pixels are not square, and each part of a full-colour APNG seeks to
// just after an open GOP's key frame, whose leading frames print damage (a GIF's parts read the
// frames decoded once). Both still give the frames of one run.
TEST(SegmentedExport, CameraLikeSourceLooksLikeOneRun) {
  if (!splits(true)) GTEST_SKIP() << "one core: exports keep one run";
  const fs::path source = fixture_clip("camera_like");
  for (const Json& settings : {Json{{"format", "gif"}}, Json{{"format", "apng"}}}) {
    SCOPED_TRACE(settings.dump());
    LoggedFfmpeg ffmpeg;
    const bool gif = settings["format"] == "gif";
    const fs::path output = ffmpeg.out() / (gif ? "out.gif" : "out.png");
    Json options = render_options(source, settings["format"]);
    options.update(settings);
    options.update(
        {{"start", 0.3}, {"end", 4.3}, {"fps", 15}, {"width", 480}, {"output", output.string()}});
    BridgeClient bridge(ffmpeg.bridge());
    Json answer = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_GE(ffmpeg.part_runs().size(), 2u) << read_file(ffmpeg.log());

    core::RenderPart whole_run;
    whole_run.square_pixels = false;
    expect_looks_like_one_run(output, options, 0.3, 4, whole_run,
                              ffmpeg.scratch / (gif ? "whole.gif" : "whole.png"));
    EXPECT_TRUE(leftover_temp_files(ffmpeg.scratch / "tmp").empty());
  }
}

// Gif, GifLoopCountMinus1, ApngApngPalette: the options of a case, as a test name.
std::string case_name(const Json& options) {
  const auto capitalised = [](std::string word) {
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
  };
  std::string name = capitalised(options.at("format").get<std::string>());
  for (const auto& [key, value] : options.items()) {
    if (key == "format") continue;
    name += capitalised(key);
    if (value.is_number_integer() && value.get<int>() < 0)
      name += "Minus" + std::to_string(-value.get<int>());
    else if (!value.is_boolean())
      name += value.dump();
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Formats, SegmentedExport,
                         ::testing::Values(Json{{"format", "gif"}},
                                           Json{{"format", "gif"}, {"loopCount", -1}},
                                           Json{{"format", "apng"}},
                                           Json{{"format", "apng"}, {"apngPalette", true}}),
                         [](const auto& info) { return case_name(info.param); });

// The frame numbers a numbered source's animation shows, one per frame (see fixture_clip).
std::vector<int> frame_numbers(const DecodedFrames& frames, const fs::path& file) {
  auto info = parse_animation(read_file(file));
  std::vector<int> numbers;
  if (!info) return numbers;
  for (const auto& pixels : frames.pixels) {
    int number = 0;
    for (int bit = 0; bit < 10; ++bit) {
      const std::size_t x = (bit * 16 + 8) * info->width / 160, y = info->height / 2;
      if (static_cast<unsigned char>(pixels[(y * info->width + x) * 4]) > 128) number |= 1 << bit;
    }
    numbers.push_back(number);
  }
  return numbers;
}

// Each case is exported split into parts on every core and as one run on one core; the two show
// the same source frames for the same times. Sources whose frames do not fall on the output's
// grid, starts between source frames, a picture that ends before the sound, sync samples that do
// not decode, a sparse video; the parts read frames decoded once, or, where the temporary folder
// has no room for those (a tiny tmpfs), each part seeks the source.
TEST(SegmentedExport, GivesTheFramesOfOneRun) {
  if (!splits(true)) GTEST_SKIP() << "one core: exports keep one run";
  enum class Path { decoded_once, seeking };
  struct Case {
    std::string source;  // numbered_<this>
    double start, end;
    std::string format;
    Path path;
    bool palette = false;
    int fps = 15;
    // Our own GIF engine, on every core, against the recipe's one run.
    bool engine = false;
  };
  constexpr auto once = Path::decoded_once, seeking = Path::seeking;
  // On a source frame, and between two.
  std::vector<Case> cases;
  for (const char* rate : {"24", "24000/1001", "25", "30000/1001", "2"}) {
    cases.push_back({rate, 1.0, 5.0, "apng", once});
    cases.push_back({rate, 1.005, 5.005, "apng", seeking});
    cases.push_back({rate, 1.005, 5.005, "gif", once});
  }
  cases.push_back({"24", 0, 4, "gif", once});
  // (A palette decoded twice takes three parts: a longer selection.)
  cases.push_back({"24000/1001", 1.005, 7.005, "gif", seeking});
  for (const char* rate : {"24", "24000/1001", "30000/1001"})
    cases.push_back({rate, 1.005, 5.005, "gif", once, false, 15, true});
  cases.push_back({"short_picture", 0.37, 12, "gif", once, false, 15, true});
  cases.push_back({"30000/1001", 0.37, 4.37, "apng", once, true, 24});
  cases.push_back({"30000/1001", 0.37, 4.37, "apng", seeking, false, 24});
  // The picture ends at 6 s, the sound at 12 s.
  cases.push_back({"short_picture", 0, 12, "apng", seeking});
  cases.push_back({"short_picture", 0, 12, "apng", once});
  cases.push_back({"short_picture", 7, 12, "gif", once});
  cases.push_back({"short_picture", 7, 12, "apng", seeking});
  // A sparse video: the first picture is shown from the selection's start, not from its own.
  cases.push_back({"1", 0.9, 6.9, "gif", once, false, 10});
  cases.push_back({"1", 0.1, 6.1, "apng", seeking, false, 10});
  // The parts' seeks land on sync samples that do not decode on their own, and print nothing.
  cases.push_back({"false_sync", 1.5, 6.5, "gif", once});
  cases.push_back({"false_sync", 1.5, 6.5, "apng", seeking});
  for (const auto& c : cases) {
    std::string source = c.source;
    std::replace(source.begin(), source.end(), '/', '_');
    SCOPED_TRACE(source + " " + std::to_string(c.start) + " " + c.format +
                 (c.palette ? " palette" : "") + (c.engine ? " engine" : "") +
                 (c.path == seeking ? " seeking" : ""));
    const fs::path clip = fixture_clip("numbered_" + source);
    std::vector<int> numbers[2];
    std::vector<std::string> times[2];
    std::string engine_bytes[2];  // our engine's file read in shares, and in one run
    for (int one_run = 0; one_run < (c.engine ? 3 : 2); ++one_run) {
      LoggedFfmpeg ffmpeg;
      // No room for the frames, nor for the parts, which then lie beside the destination.
      std::optional<ScratchMount> tiny;
      if (c.path == seeking && !one_run) {
        tiny.emplace(ffmpeg.scratch / "tmp", "64k");
        if (!tiny->ok()) break;
      }
      const fs::path output = ffmpeg.out() / (c.format == "gif" ? "out.gif" : "out.png");
      Json options = render_options(clip, c.format);
      options.update({{"start", c.start},
                      {"end", c.end},
                      {"fps", c.fps},
                      {"width", 480},
                      {"apngPalette", c.palette},
                      {"output", output.string()}});
      if (c.engine && one_run != 1) options["gifEngine"] = "imagequant";
      BridgeOptions bridge_options = ffmpeg.bridge();
      if (one_run) bridge_options.wrapper = {"/usr/bin/taskset", "-c", "0"};
      BridgeClient bridge(bridge_options);
      Json answer = bridge.call("export_animation", {{"options", options}});
      ASSERT_TRUE(answer.contains("ok")) << answer.dump() << "\n" << read_file(ffmpeg.log());
      if (one_run == 2) {
        engine_bytes[1] = read_file(output);
        continue;
      }
      const std::string log = read_file(ffmpeg.log());
      if (c.engine && !one_run) {
        engine_bytes[0] = read_file(output);
        // Read in shares side by side, each an ffmpeg of its own.
        std::size_t shares = 0;
        for (auto at = log.find("image2pipe"); at != std::string::npos;
             at = log.find("image2pipe", at + 1))
          ++shares;
        EXPECT_GE(shares, 2u) << log;
      } else if (one_run) {
        EXPECT_TRUE(ffmpeg.part_runs().empty()) << log;
      } else if (c.start < 6 && c.source != "false_sync") {
        // (Past the picture's end there is one frame to render; after a seek that decodes
        // nothing the parts give way to one run.)
        EXPECT_GE(ffmpeg.part_runs().size(), 2u) << log;
        EXPECT_EQ(log.find("-frames-") != std::string::npos, c.path == once) << log;
      }
      DecodedFrames frames = decode_frames(output, ffmpeg.scratch.path());
      numbers[one_run] = frame_numbers(frames, output);
      times[one_run] = frames.times;
    }
    if (numbers[0].empty()) continue;  // no right to mount a tmpfs: the seeking path untried
    EXPECT_FALSE(numbers[1].empty());
    if (c.source == "1") {
      // One picture a second: the frame at start + k / fps shows picture floor(start + k / fps).
      std::vector<int> shown;
      for (int k = 0; k < std::lround((c.end - c.start) * c.fps); ++k)
        shown.push_back(static_cast<int>(std::floor(c.start + double(k) / c.fps + 1e-9)));
      EXPECT_EQ(numbers[1], shown);
    }
    EXPECT_EQ(numbers[0], numbers[1]);
    EXPECT_EQ(times[0], times[1]);
    // The shares count the colours of one run, so the palette and every frame are the same.
    EXPECT_TRUE(engine_bytes[0] == engine_bytes[1]) << "the shares made another file";
  }
}

// Which split exports keep their decoded frames in files rather than decode the source again.
TEST(SegmentedExport, DecodesOnceWhenTheFramesFitTheBoundAndTheDisk) {
  ScratchDir scratch;
  if (core::held_in_memory(scratch.path())) GTEST_SKIP() << "the temporary folder is in memory";
  core::VideoDescription hd;
  hd.width = 1920;
  hd.height = 1080;
  struct Case {
    std::string format;
    bool apng_palette;
    std::uint32_t width;
    double seconds;
    bool once;
  } cases[] = {
      {"gif", false, 480, 120, true},  {"apng", true, 480, 30, true},
      {"apng", false, 480, 30, true},   // full colour: the parts read them rather than seek
      {"gif", false, 1920, 4, true},    // 0.5 GB
      {"gif", false, 3840, 60, false},  // 22 GB: beyond the bound
  };
  for (const auto& c : cases) {
    Json options = render_options(fixture_clip("h264"), c.format);
    options["width"] = c.width;
    options["fps"] = 15;
    options["apngPalette"] = c.apng_palette;
    auto decoded = core::decode_export_options(options);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(core::decodes_once(*decoded, &hd, c.seconds, scratch.path()), c.once)
        << c.format << " " << c.width << " px, " << c.seconds << " s";
  }
  Json options = render_options(fixture_clip("h264"), "gif");
  auto decoded = core::decode_export_options(options);
  EXPECT_FALSE(core::decodes_once(*decoded, &hd, 4, scratch.path() / "gone"))
      << "no file system to ask: the source is decoded twice";

  // Frames written to a directory held in memory cost what a single run's buffered frames do.
  const fs::path shared_memory = "/dev/shm";
  if (!core::held_in_memory(shared_memory)) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  options["width"] = 480;
  options["fps"] = 15;
  decoded = core::decode_export_options(options);
  EXPECT_FALSE(core::decodes_once(*decoded, &hd, 120, shared_memory)) << "0.9 GB in memory";
  EXPECT_TRUE(core::decodes_once(*decoded, &hd, 20, shared_memory)) << "155 MB";
}

TEST(SegmentedExport, CancelStopsEveryPart) {
  if (!splits(false)) GTEST_SKIP() << "one core: exports keep one run";
  LoggedFfmpeg ffmpeg;
  const fs::path output = ffmpeg.out() / "out.png";
  write_file(output, "earlier");
  Json options = long_selection("apng", output);
  options["width"] = 1280;  // slow enough to be caught while its parts run
  BridgeClient bridge(ffmpeg.bridge());
  int id = bridge.send("export_animation", {{"options", options}});
  ASSERT_TRUE(eventually([&] { return child_processes(bridge.pid()).size() >= 2; }, 60s));

  EXPECT_EQ(bridge.call("cancel_conversion").value("ok", Json(1)), nullptr);
  EXPECT_TRUE(child_processes(bridge.pid()).empty()) << "a part still runs";
  EXPECT_EQ(bridge.answer(id).value("error", ""), "cancelled");
  EXPECT_EQ(read_file(output), "earlier");
  EXPECT_EQ(directory_entries(ffmpeg.out()), std::vector<std::string>{"out.png"});
  EXPECT_TRUE(leftover_temp_files(ffmpeg.scratch / "tmp").empty());
}

// Cancels the exports once, at the first progress event at which `due` holds, from within the
// export itself: so the cancel comes in a chosen phase, whatever the machine's speed.
class CancelWhen final : public core::EventSink {
 public:
  CancelWhen(core::ConversionState& state, std::function<bool(double)> due)
      : state_(state), due_(std::move(due)) {}
  void send(const std::string& name, const nlohmann::ordered_json& payload) override {
    if (name != "export-progress" || fired || !due_(payload.at("ratio").get<double>())) return;
    fired = true;
    (void)state_.cancel();
  }
  std::atomic<bool> fired = false;

 private:
  core::ConversionState& state_;
  std::function<bool(double)> due_;
};

// A file in `dir` whose name ends in `suffix` and that holds bytes.
bool holds_bytes(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
  for (const auto& name : directory_entries(dir)) {
    std::error_code error;
    if (name.starts_with(prefix) && name.ends_with(suffix) && !name.ends_with("-palette.png") &&
        fs::file_size(dir / name, error) > 0)
      return true;
  }
  return false;
}

// A cancel in any phase of a split export answers "cancelled" and keeps the earlier file byte
// for byte: during the first pass, while the parts render, while they are joined into the file
// beside the destination, and once that file is whole, before it replaces the earlier one.
TEST(SegmentedExport, ACancelInAnyPhaseKeepsTheEarlierFile) {
  if (!splits(true)) GTEST_SKIP() << "one core: exports keep one run";
  const std::string earlier("GIF89a earlier\0\x3b\xff", 18);
  for (const std::string format : {"gif", "apng"}) {
    const std::string suffix = format == "gif" ? ".gif" : ".png";
    ScratchDir out;
    const fs::path output = out / ("out" + suffix);
    // The private temporary directory, known once the context exists.
    fs::path temp;
    struct Phase {
      std::string name;
      std::function<bool(double)> due;
    } phases[] = {
        {"first pass", [](double) { return true; }},
        {"parts", [&](double) { return holds_bytes(temp, "zelvo-gif-", suffix); }},
        {"join", [&](double) { return holds_bytes(out.path(), ".out.partial-", suffix); }},
        {"install", [](double ratio) { return ratio >= 1; }},
    };
    for (const auto& phase : phases) {
      SCOPED_TRACE(format + ", cancelled in the " + phase.name);
      write_file(output, earlier);
      core::ConversionState state;
      CancelWhen sink(state, phase.due);
      asio::thread_pool pool(2);
      {
        core::AppContext app(ffmpeg_dir(), sink, pool.get_executor());
        auto dir = app.temp_dir().path();
        ASSERT_TRUE(dir);
        temp = *dir;
        auto options = core::decode_export_options(long_selection(format, output));
        ASSERT_TRUE(options);
        auto answer =
            asio::co_spawn(pool,
                           core::export_animation(app, state, *options, state.number_export_call()),
                           asio::use_future)
                .get();
        EXPECT_TRUE(sink.fired) << "the export ended before that phase";
        EXPECT_EQ(answer ? "ok" : answer.error(), "cancelled");
        EXPECT_TRUE(read_file(output) == earlier) << "the earlier file was replaced";
        EXPECT_EQ(directory_entries(out.path()), std::vector<std::string>{output.filename()});
        EXPECT_EQ(directory_entries(temp), std::vector<std::string>{});
        app.tasks().wait_idle();
      }
      pool.join();
    }
  }
}

// A temporary folder too small for the parts: they are written beside the destination
// instead, hidden and gone once joined, and the export succeeds as one run would.
TEST(SegmentedExport, PartsThatDoNotFitTheTemporaryFolderLieBesideTheDestination) {
  if (!splits(false)) GTEST_SKIP() << "one core: exports keep one run";
  LoggedFfmpeg ffmpeg;
  ScratchMount small(ffmpeg.scratch / "tmp", "1m");
  if (!small.ok()) GTEST_SKIP() << "no right to mount a tmpfs";
  const fs::path output = ffmpeg.out() / "out.png";
  write_file(output, "earlier");
  Json options = long_selection("apng", output);
  BridgeClient bridge(ffmpeg.bridge());
  Json answer = bridge.call("export_animation", {{"options", options}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_GT(fs::file_size(output), 1u << 20) << "the parts together would not fit the tmpfs";
  std::size_t parts = 0;
  for (const auto& line : read_lines(ffmpeg.log()))
    if (line.find(ffmpeg.out().string() + "/.zelvo-gif-") != std::string::npos) ++parts;
  EXPECT_GE(parts, 2u) << read_file(ffmpeg.log());
  auto file = parse_animation(read_file(output));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->frames, 60u);
  EXPECT_EQ(directory_entries(ffmpeg.out()), std::vector<std::string>{"out.png"});
  EXPECT_TRUE(leftover_temp_files(ffmpeg.scratch / "tmp").empty());
}

// The last check before the rename: a cancel during the flush of a whole file to disk keeps
// the earlier file, beside the destination and when the file is copied over it alike.
TEST(ExportDestination, ACancelBeforeTheRenameKeepsTheEarlierFile) {
  ScratchDir scratch;
  const fs::path animation = scratch / "made.gif";
  ASSERT_TRUE(run_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1", "-y", animation.string()}));
  for (const bool writable_folder : {true, false}) {
    // Root writes through permission bits: there the folder cannot be closed.
    if (!writable_folder && ::geteuid() == 0) continue;
    SCOPED_TRACE(writable_folder ? "renamed over it" : "copied over it");
    const fs::path folder = scratch / (writable_folder ? "open" : "closed");
    fs::create_directory(folder);
    const fs::path output = folder / "out.gif";
    write_file(output, "earlier");
    if (!writable_folder) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    core::PrivateTempDir temp_dir;
    auto destination = core::ExportDestination::prepare(
        fixture_clip("h264").string(), output.string(), core::OutputFormat::gif, temp_dir);
    ASSERT_TRUE(destination) << destination.error();
    fs::copy_file(animation, destination->partial(), fs::copy_options::overwrite_existing);
    bool asked = false;
    auto installed = destination->install(core::OutputFormat::gif, [&] { return asked = true; });
    EXPECT_TRUE(asked);
    EXPECT_EQ(installed ? "installed" : installed.error(), "cancelled");
    EXPECT_EQ(read_file(output), "earlier");
    fs::permissions(folder, fs::perms::owner_all);
  }
}

TEST(SegmentedExport, CancelDuringThePaletteStartsNoPart) {
  if (!splits(true)) GTEST_SKIP() << "too few cores: a GIF export keeps one run";
  // The palette pass starts late, so the frames run waits on the full pipe meanwhile.
  LoggedFfmpeg ffmpeg("case \"$*\" in *pipe:0*) sleep 2;; esac\n");
  Json options = long_selection("gif", ffmpeg.out() / "out.gif");
  options["width"] = 1920;
  BridgeClient bridge(ffmpeg.bridge());
  int id = bridge.send("export_animation", {{"options", options}});
  ASSERT_TRUE(eventually([&] { return child_processes(bridge.pid()).size() == 2; }, 60s));
  EXPECT_EQ(bridge.call("cancel_conversion").value("ok", Json(1)), nullptr);
  EXPECT_EQ(bridge.answer(id).value("error", ""), "cancelled");
  EXPECT_TRUE(ffmpeg.part_runs().empty()) << read_file(ffmpeg.log());
  EXPECT_TRUE(directory_entries(ffmpeg.out()).empty());
  EXPECT_TRUE(leftover_temp_files(ffmpeg.scratch / "tmp").empty());
}

// A temporary folder gone during the render fails the export: the failure says so, in ffmpeg's
// words but without its description of the streams, and never names a file of that folder.
TEST(SegmentedExport, AVanishedTemporaryFolderFailsTheExport) {
  if (!splits(false)) GTEST_SKIP() << "one core: exports keep one run";
  // `body` runs for the parts' renders into the private folder, "$last" being the part's file;
  // the last part is the only one that renders up to the selection's end (no end on the grid).
  struct Case {
    std::string name, body, error;
  };
  const std::string ffmpeg_run = "'" + real_ffmpeg().string() + "' \"$@\"";
  const std::string gone = "Le dossier temporaire de la conversion a disparu pendant le rendu.";
  const std::vector<Case> cases = {
      // The real ffmpeg describes its input in twenty lines before it finds it cannot write.
      {"the folder goes before a part starts",
       "*zelvo-gif-*.png) rm -rf \"$(dirname \"$last\")\";;",
       kFailed + "(fichier temporaire de la conversion): No such file or directory\n" + gone},
      {"the folder goes once a part is done",
       "*zelvo-gif-*.png) " + ffmpeg_run + "; rm -rf \"$(dirname \"$last\")\"; exit 0;;",
       kFailed + gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedFfmpeg ffmpeg("for last; do :; done\ncase \"$*\" in " + c.body + " esac\n");
    const fs::path output = ffmpeg.out() / "out.png";
    write_file(output, "earlier");
    BridgeClient bridge(ffmpeg.bridge());
    Json answer = bridge.call("export_animation", {{"options", long_selection("apng", output)}});
    EXPECT_EQ(answer.value("error", ""), c.error) << answer.dump();
    EXPECT_EQ(read_file(output), "earlier");
    EXPECT_EQ(directory_entries(ffmpeg.out()), std::vector<std::string>{"out.png"});
    EXPECT_TRUE(child_processes(bridge.pid()).empty());
    EXPECT_TRUE(leftover_temp_files(ffmpeg.scratch / "tmp").empty());
  }
}

// A picture that ends before the selection does (the sound goes on): the parts past its end
// have nothing to render, and the bar still reaches its end.
TEST(SegmentedExport, TheBarReachesTheEndWhenThePictureEndsEarly) {
  if (!splits(true)) GTEST_SKIP() << "too few cores: a GIF export keeps one run";
  for (const std::string format : {"gif", "apng"}) {
    SCOPED_TRACE(format);
    LoggedFfmpeg ffmpeg;
    const fs::path output = ffmpeg.out() / (format == "gif" ? "out.gif" : "out.png");
    Json options = long_selection(format, output);
    options["input"] = fixture_clip("audio_outlasts_video").string();
    BridgeClient bridge(ffmpeg.bridge());
    Json answer = bridge.call("export_animation", {{"options", options}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    auto ratios = bridge.progress_ratios();
    ASSERT_FALSE(ratios.empty());
    EXPECT_TRUE(std::is_sorted(ratios.begin(), ratios.end()));
    EXPECT_EQ(ratios.back(), 1.0);
  }
}

// A pass of a split export that fails, however it fails, stops what else runs and gives way
// to one run, which succeeds; when that run fails too, its errors are the answer.
TEST(SegmentedExport, AFailingPassGivesWayToOneRun) {
  if (!splits(true)) GTEST_SKIP() << "too few cores: a GIF export keeps one run";
  // The last part is the only one that renders up to the selection's end (no end on the grid); the
  // one run writes the partial file beside the destination, not a temporary file.
  const std::string last_part = "case \"$*\" in *end_pts=*) ;; *zelvo-gif-*.png) ";
  struct Case {
    std::string name, format, body, error;
  } cases[] = {
      {"a part that fails with a message", "apng",
       last_part + "echo '  part exploded ' >&2; exit 1;; esac\n", ""},
      // Killed early, as by the system: its file is there but holds no frame yet.
      {"a part killed before its first frame", "apng",
       last_part + "for last; do :; done; : > \"$last\"; kill -9 $$;; esac\n", ""},
      {"the palette pass", "gif",
       "case \"$*\" in *pipe:0*) echo 'palette exploded' >&2; exit 1;; esac\n", ""},
      {"the one run too", "apng",
       last_part + "exit 1;; *.partial-*) echo '  whole exploded ' >&2; exit 1;; esac\n",
       kFailed + "whole exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedFfmpeg ffmpeg(c.body);
    const fs::path output = ffmpeg.out() / (c.format == "gif" ? "out.gif" : "out.png");
    write_file(output, "earlier");
    BridgeClient bridge(ffmpeg.bridge());
    Json answer = bridge.call("export_animation", {{"options", long_selection(c.format, output)}});
    const std::string log = read_file(ffmpeg.log());
    EXPECT_NE(log.find(".partial-"), std::string::npos) << "no one run:\n" << log;
    if (c.error.empty()) {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      auto file = parse_animation(read_file(output));
      ASSERT_TRUE(file);
      EXPECT_EQ(file->frames, 60u);
    } else {
      EXPECT_EQ(answer.value("error", ""), c.error) << answer.dump();
      EXPECT_EQ(read_file(output), "earlier");
    }
    EXPECT_EQ(directory_entries(ffmpeg.out()), std::vector<std::string>{output.filename()});
    EXPECT_TRUE(child_processes(bridge.pid()).empty());
    EXPECT_TRUE(leftover_temp_files(ffmpeg.scratch / "tmp").empty());
  }
}

}  // namespace
}  // namespace zelvo::test

#include "core/render/conversion_args.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoded_frames.hpp"
#include "test_support.hpp"

extern char** environ;

namespace zelvo::core {
namespace {

using Args = std::vector<std::string>;

// The built lists, run by the real ffmpeg on a generated clip: a malformed graph or option
// fails here. Relative names starting with "-" and holding ":" also prove that the file:
// protocol reaches the intended files.
class ConversionArgsWithFfmpeg : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pattern = (std::filesystem::temp_directory_path() / "zelvo-args-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new std::filesystem::path(pattern);
    const auto run =
        run_ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", "-y", "plain.mp4"});
    ASSERT_EQ(run.status, 0) << run.log;
    std::filesystem::rename(*dir_ / "plain.mp4", *dir_ / kOddInput);
  }

  static void TearDownTestSuite() {
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  struct Run {
    int status;
    std::string log;
  };

  // Runs ffmpeg in the temporary directory, arguments as a list, no shell.
  static Run run_ffmpeg(const Args& args) {
    Args argv_text = args;
    argv_text.insert(argv_text.begin(), ffmpeg_path());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const auto log_path = *dir_ / "ffmpeg.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_->c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, "spawn failed: " + std::to_string(spawned)};
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    std::ifstream log(log_path);
    return {WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1,
            std::string(std::istreambuf_iterator<char>(log), {})};
  }

  static std::string ffmpeg_path() { return (test::ffmpeg_dir() / "ffmpeg").string(); }

  static std::string contents_of(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  static std::set<std::string> entries() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(*dir_))
      if (entry.path().filename() != "ffmpeg.log") names.insert(entry.path().filename());
    return names;
  }

  static constexpr const char* kOddInput = "-odd in:put.mp4";
  static inline std::filesystem::path* dir_ = nullptr;
};

// Each render writes its one destination, whatever its name says: a name that reads as another
// container ("a.mp4"), an image sequence ("%d") or a playlist still gets the chosen format.
TEST_F(ConversionArgsWithFfmpeg, EveryVariantRenders) {
  struct Case {
    const char* name;
    OutputFormat format;
    bool keep_alpha, apng_palette, max_compression, one_frame;
    std::string destination;
    std::int32_t loop_count = 0;
  };
  const std::vector<Case> cases = {
      {"gif", OutputFormat::gif, false, false, false, false, "-a:1.gif"},
      {"gif frame", OutputFormat::gif, false, false, false, true, (*dir_ / "frame.gif").string()},
      {"gif loop count out of range", OutputFormat::gif, false, false, false, false, "once.gif",
       -5},
      {"gif named as an MP4", OutputFormat::gif, false, false, false, false, "anim.mp4"},
      {"gif named as a sequence", OutputFormat::gif, false, false, false, false, "pat%d.png"},
      {"gif named as a playlist", OutputFormat::gif, false, false, false, false, "list.m3u8"},
      {"apng rgb24", OutputFormat::apng, false, false, false, false, "-b.png"},
      {"apng rgba strongest", OutputFormat::apng, true, false, true, false, "c:d.png"},
      {"apng palette alpha", OutputFormat::apng, true, true, false, false, "e.png"},
      {"apng palette frame", OutputFormat::apng, false, true, true, true, "-f.png"},
      {"apng named as a sequence", OutputFormat::apng, false, false, false, false, "seq%03d.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportOptions o;
    o.input = kOddInput;
    o.format = c.format;
    o.width = 32;
    o.fps = 10;
    o.colors = c.format == OutputFormat::gif ? 0 : 16;  // the fewest colours still render
    o.dither = "bayer";
    o.keep_alpha = c.keep_alpha;
    o.apng_palette = c.apng_palette;
    o.apng_max_compression = c.max_compression;
    o.loop_count = c.loop_count;
    auto args = build_conversion_args(o, c.destination, 0.2, 0.5);
    if (c.one_frame) insert_before_output(args, "-frames:v", "1");
    const auto before = entries();
    const auto run = run_ffmpeg(args);
    ASSERT_EQ(run.status, 0) << run.log;
    auto added = entries();
    for (const auto& name : before) added.erase(name);
    EXPECT_EQ(added, std::set<std::string>{std::filesystem::path(c.destination).filename()});

    const auto written = contents_of(*dir_ / c.destination);
    if (c.format == OutputFormat::gif) {
      EXPECT_TRUE(written.starts_with("GIF89a"));
    } else {
      EXPECT_TRUE(written.starts_with("\x89PNG\r\n\x1a\n"));
      // A single frame is written as a plain PNG, without animation control.
      if (!c.one_frame) {
        EXPECT_NE(written.find("acTL"), std::string::npos) << "not animated";
      }
    }
  }
}

// Where a palette is computed: in the render itself, in a pass of its own over the source, or
// in a pass over frames decoded beforehand (as the split export pipes them to it).
enum class PalettePass { in_render, from_source, from_frames };

// A flat picture that follows a change keeps its colour on every path that computes a palette:
// counted nowhere, it would be drawn with the colours of what came before it.
TEST(PaletteColours, AFlatPictureAfterAChangeKeepsItsColour) {
  struct Case {
    const char* name;
    const char* clip;
    double seconds;
    OutputFormat format;
    std::uint32_t colors;
    const char* dither;
    PalettePass pass;
  };
  const std::vector<Case> cases = {
      {"cut to pink", "cut_to_flat", 2, OutputFormat::gif, 256, "sierra2_4a",
       PalettePass::in_render},
      {"cut to pink, 64 colours, Bayer", "cut_to_flat", 2, OutputFormat::gif, 64, "bayer",
       PalettePass::in_render},
      {"green after 0.25 s", "flat_after_quarter", 1, OutputFormat::gif, 256, "sierra2_4a",
       PalettePass::in_render},
      {"palette file", "cut_to_flat", 2, OutputFormat::gif, 256, "sierra2_4a",
       PalettePass::from_source},
      {"palette from decoded frames", "flat_after_quarter", 1, OutputFormat::gif, 256, "sierra2_4a",
       PalettePass::from_frames},
      {"APNG 256 colours", "cut_to_flat", 2, OutputFormat::apng, 256, "", PalettePass::in_render},
      {"APNG 256 colours, palette file", "flat_after_quarter", 1, OutputFormat::apng, 256, "",
       PalettePass::from_source},
  };
  test::ScratchDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportOptions o;
    o.input = test::fixture_clip(c.clip).string();
    o.format = c.format;
    o.apng_palette = true;
    o.fps = 15;
    o.width = 160;
    o.colors = c.colors;
    o.dither = c.dither;
    const auto output = scratch / (c.format == OutputFormat::gif ? "out.gif" : "out.png");
    const auto palette = (scratch / "palette.png").string();
    RenderPart render;
    if (c.pass != PalettePass::in_render) {
      RenderPart pass;
      pass.kind = RenderPart::PaletteImage{};
      if (c.pass == PalettePass::from_frames) {
        // The stream the frames run pipes to the palette pass, kept in a file here.
        const auto frames = (scratch / "frames.nut").string();
        RenderPart decode;
        decode.kind = RenderPart::DecodedFrames{};
        auto args =
            build_conversion_args(o, (scratch / "file%d.nut").string(), 0, c.seconds, decode);
        ASSERT_EQ(args.back(), "pipe:1");
        args.back() = frames;
        ASSERT_TRUE(test::run_ffmpeg(args));
        pass.frame_files = {frames};
      }
      ASSERT_TRUE(test::run_ffmpeg(build_conversion_args(o, palette, 0, c.seconds, pass)));
      render.kind = RenderPart::OntoPalette{palette};
    }
    ASSERT_TRUE(test::run_ffmpeg(build_conversion_args(o, output.string(), 0, c.seconds, render)));

    const auto source = scratch / "source.rgba";
    ASSERT_TRUE(test::run_ffmpeg({"-i", o.input, "-vf", "fps=15,scale=160:-2:flags=lanczos",
                                  "-pix_fmt", "rgba", "-f", "rawvideo", source.string()}));
    const auto frames = test::decode_frames(output, scratch.path());
    ASSERT_FALSE(frames.pixels.empty());
    const std::string reference = test::read_file(source);
    const std::size_t frame_size = frames.pixels.back().size();
    ASSERT_GE(reference.size(), frame_size);
    // The last frame lies in the flat picture; a flat colour the palette holds is drawn exactly.
    EXPECT_GE(test::psnr(frames.pixels.back(), reference.substr(reference.size() - frame_size)),
              40);
  }
}

}  // namespace
}  // namespace zelvo::core

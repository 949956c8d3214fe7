// A source that stops answering (here a named pipe with no writer, which real ffmpeg waits on
// for ever) must not hold a command, or its render slot, beyond a bound that grows with the
// command's work. Test builds make the bounds short; the product's are minutes long.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "core/context/render_queue.hpp"
#include "core/estimate/size_estimate.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_animation.hpp"
#include "core/messages.hpp"
#include "core/preview/render_clip.hpp"
#include "core/probe/video_probe.hpp"
#include "core_test_context.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

core::ExportOptions options_for(const fs::path& input, const fs::path& output) {
  core::ExportOptions options;
  options.input = input.string();
  options.output = output.string();
  options.start = 0.5;
  options.end = 1.5;
  options.fps = 10;
  options.width = 160;
  options.colors = 64;
  options.dither = "bayer";
  return options;
}

// The ffmpeg children this test process has now.
std::vector<std::string> children_of_this_process() {
  std::vector<std::string> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    for (const auto& line : read_lines(task.path() / "children"))
      if (!line.empty()) children.push_back(line);
  return children;
}

class StalledSource : public ::testing::Test {
 protected:
  void SetUp() override {
#if !ZELVO_TEST_BUILD
    GTEST_SKIP() << "the bounds are made short only in test builds";
#endif
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
  }

  // Every ffmpeg run of `ctx` bounded by `floor`, and its work counted `scale` times (by
  // default as nearly nothing).
  static void shorten(CoreContext& ctx, Clock::duration floor, double scale = 1e-4) {
#if ZELVO_TEST_BUILD
    ctx.app.time_bounds().shorten_for_tests(floor, scale);
#else
    (void)ctx;
    (void)floor;
    (void)scale;
#endif
  }

  ScratchDir tmp, dir;
  const fs::path stalled = dir / "stalled.mp4";
};

// The probe, the preview, the estimate (whole or sampled) and the export, with either GIF
// engine, each give up with a French text; the export leaves its destination as it was and no
// file behind, and no ffmpeg runs on.
TEST_F(StalledSource, EachCommandStopsAtItsBoundWithAFrenchText) {
  const fs::path destination = dir / "out.gif";
  write_file(destination, "what the user had");
  CoreContext ctx(ffmpeg_dir(), 1);
  shorten(ctx, 150ms);
  core::ConversionState state;
  auto text = [](const auto& answer) { return answer ? std::string("ok") : answer.error(); };
  const auto probe = text(ctx.run(core::probe_video(ctx.app, stalled.string())));
  EXPECT_EQ(probe, core::kSourceTimedOut);

  struct Case {
    std::string label;
    std::function<std::string(const core::ExportOptions&)> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"preview",
       [&](const auto& o) { return text(ctx.run(core::render_preview_frame(ctx.app, o, 1.0))); },
       core::kSourceTimedOut},
      {"estimate",
       [&](const auto& o) { return text(ctx.run(core::estimate_output_size(ctx.app, o))); },
       core::kSourceTimedOut},
      {"estimate by samples",
       [&](auto o) {
         o.end = 30.5;
         return text(ctx.run(core::estimate_output_size(ctx.app, o)));
       },
       core::kSourceTimedOut},
      {"export",
       [&](const auto& o) { return text(ctx.run(core::export_animation(ctx.app, state, o, 1))); },
       core::kExportTimedOut},
  };
  for (auto engine : {core::GifEngine::palettegen, core::GifEngine::imagequant}) {
    auto options = options_for(stalled, destination);
    options.gif_engine = engine;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (engine == core::GifEngine::imagequant ? ", our engine" : ""));
      const auto asked = Clock::now();
      EXPECT_EQ(c.run(options), c.expected);
      EXPECT_LT(Clock::now() - asked, 10s);
      EXPECT_TRUE(children_of_this_process().empty());
    }
  }
  EXPECT_EQ(read_file(destination), "what the user had");
  auto left = directory_entries(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out.gif", "stalled.mp4"}));
  for (const auto& entry : directory_entries(tmp.path()))
    EXPECT_TRUE(directory_entries(tmp / entry).empty()) << "left in " << entry;
}

// The export's time is spent only while its own ffmpeg runs: one that waits longer than its
// bound for a slot still has all of it, and finishes.
TEST_F(StalledSource, AnExportWaitingForASlotSpendsNoneOfItsTime) {
  CoreContext ctx(ffmpeg_dir(), 1);
  core::ConversionState state;
  const auto options = options_for(fixture_clip("h264"), dir / "out.gif");
  // The bound is set well above what the same export takes on this machine now, so that only
  // the wait could exceed it, however loaded the machine.
  const auto alone = Clock::now();
  ASSERT_TRUE(ctx.run(core::export_animation(ctx.app, state, options, 1)));
  const auto bound = std::max<Clock::duration>(2s, 4 * (Clock::now() - alone));
  fs::remove(dir / "out.gif");
  shorten(ctx, bound);
  auto held = ctx.run(ctx.app.renders().acquire(core::RenderPriority::interactive));
  ASSERT_TRUE(held);
  auto exported = asio::co_spawn(ctx.pool, core::export_animation(ctx.app, state, options, 2),
                                 asio::use_future);
  std::this_thread::sleep_for(bound + 500ms);
  held.reset();
  auto answer = exported.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_GT(fs::file_size(dir / "out.gif"), 0u);
}

// A source that never ends: each render reads, in real time, a picture without end in place
// of the video. The export runs, reports its progress and writes its partial file until its
// bound, then fails with its French text and leaves nothing of it.
TEST_F(StalledSource, AnExportOfASourceThatNeverEndsStopsAtItsBound) {
  ScratchDir tools;
  write_fake_ffmpeg(
      tools.path(),
      "#!/bin/sh\ncase \"$*\" in *-filter_complex*) ;; *) exec '" + real_ffmpeg().string() +
          "' \"$@\" ;; esac\n"
          "first=1; input=0; skip=0\n"
          "for a in \"$@\"; do\n"
          "  [ $first = 1 ] && { set --; first=0; }\n"
          "  if [ $skip = 1 ]; then skip=0\n"
          "  elif [ $input = 0 ] && [ \"$a\" = -t ]; then skip=1\n"
          "  elif [ $input = 0 ] && [ \"$a\" = -i ]; then input=1; set -- \"$@\" -re -f lavfi -i\n"
          "  elif [ $input = 1 ]; then input=2; set -- \"$@\" testsrc=size=320x240:rate=25\n"
          "  else set -- \"$@\" \"$a\"; fi\n"
          "done\n"
          "exec '" +
          real_ffmpeg().string() + "' \"$@\"\n");
  const fs::path destination = dir / "out.png";
  write_file(destination, "what the user had");
  CoreContext ctx(tools.path());
  // Long enough for a few of ffmpeg's progress reports, twice a second, on a loaded machine.
  shorten(ctx, 2500ms);
  core::ConversionState state;
  // Full colour: frames leave as they come, where a palette waits for the end of the input.
  auto options = options_for(fixture_clip("h264"), destination);
  options.format = core::OutputFormat::apng;
  const auto asked = Clock::now();
  auto answer = ctx.run(core::export_animation(ctx.app, state, options, 1));
  EXPECT_EQ(answer ? std::string("ok") : answer.error(), core::kExportTimedOut);
  EXPECT_LT(Clock::now() - asked, 10s);
  std::size_t progress = 0;
  for (const auto& [name, payload] : ctx.sink.events())
    if (name == "export-progress" && payload.value("ratio", 1.0) < 1.0) ++progress;
  EXPECT_GT(progress, 0u) << "it rendered";
  EXPECT_EQ(read_file(destination), "what the user had");
  auto left = directory_entries(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out.png", "stalled.mp4"}));
  for (const auto& entry : directory_entries(tmp.path())) {
    if (entry.starts_with("zelvo-gif-")) {
      EXPECT_TRUE(directory_entries(tmp / entry).empty()) << "left in " << entry;
    }
  }
  EXPECT_TRUE(children_of_this_process().empty());
}

// A source whose description stops answering is taken to stall every render too: the preview,
// the estimate and the export end at the description's short bound, not at the long one of a
// render of a source of unknown size, and no render starts.
TEST_F(StalledSource, ADescriptionThatStallsEndsTheCommandAtOnce) {
  ScratchDir tools;
  const fs::path renders = tools / "renders.log";
  write_fake_ffmpeg(tools.path(),
                    "#!/bin/sh\ncase \"$#:$1:$2\" in 3:-hide_banner:-i) exec sleep 600 ;; "
                    "esac\necho \"$*\" >> '" +
                        renders.string() + "'\nexec '" + real_ffmpeg().string() + "' \"$@\"\n");
  // A copy, which no earlier test has had described.
  const fs::path source = dir / "clip.mp4";
  fs::copy_file(fixture_clip("h264"), source);
  const fs::path destination = dir / "out.gif";
  CoreContext ctx(tools.path());
  shorten(ctx, 300ms, 1.0);
  core::ConversionState state;
  const auto options = options_for(source, destination);
  auto text = [](const auto& answer) { return answer ? std::string("ok") : answer.error(); };
  const auto asked = Clock::now();
  EXPECT_EQ(text(ctx.run(core::render_preview_frame(ctx.app, options, 1.0))),
            core::kSourceTimedOut);
  EXPECT_EQ(text(ctx.run(core::estimate_output_size(ctx.app, options))), core::kSourceTimedOut);
  EXPECT_EQ(text(ctx.run(core::export_animation(ctx.app, state, options, 1))),
            core::kExportTimedOut);
  EXPECT_LT(Clock::now() - asked, 10s);
  EXPECT_FALSE(fs::exists(renders)) << read_file(renders);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(children_of_this_process().empty());
}

}  // namespace
}  // namespace zelvo::test

// Bursts of previews and estimates, as a user dragging a slider sends them, must not pile up
// ffmpeg children: at most the render queue's slots run at once, a newer request ends the
// unfinished renders of the earlier ones of its kind, and a cancel still reaches an export
// that waits for its slot.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_faults_support.hpp"
#include "core/commands/dispatcher.hpp"
#include "core/context/render_queue.hpp"
#include "core/preview/render_clip.hpp"
#include "core_test_context.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

// How many renders `parent` runs now: its children, read from each of its threads' children
// lists, whose command line has a filter graph. A source's description is no render and takes
// no slot.
std::size_t child_count(pid_t parent) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) {
      // Read without streams: a child that ends meanwhile makes the read fail, not throw.
      const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY);
      if (fd < 0) continue;
      std::string args(64 * 1024, '\0');
      const ssize_t n = ::read(fd, args.data(), args.size());
      ::close(fd);
      if (n > 0 &&
          args.substr(0, static_cast<std::size_t>(n)).find("-filter_complex") != std::string::npos)
        ++count;
    }
  }
  return count;
}

// Samples the number of renders of `parent` until stopped; the most seen at once.
class PeakChildren {
 public:
  explicit PeakChildren(pid_t parent)
      : sampler_([this, parent] {
          while (!done_) {
            peak_ = std::max(peak_.load(), child_count(parent));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~PeakChildren() { stop(); }
  std::size_t stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread sampler_;
};

TEST(RenderLimits, BurstsRunAtMostTheSlotsAndOnlyTheNewestRequestOfAKindRendersToItsEnd) {
  ScratchDir tmp;
  BridgeClient bridge(BridgeOptions().with_env("TMPDIR", tmp.path().string()));
  const fs::path clip = fixture_clip("h264");
  PeakChildren peak(bridge.pid());

  // Six long-path estimates (six samples each) and five previews, all at once.
  std::vector<int> estimates, previews;
  for (int i = 0; i < 6; ++i) {
    Json options = render_options(clip, i % 2 ? "gif" : "apng");
    options["start"] = 0.1 * i;
    options["end"] = 3.7;
    options["width"] = 320;
    estimates.push_back(bridge.send("estimate_output_size", {{"options", options}}));
  }
  for (int i = 0; i < 5; ++i) {
    previews.push_back(bridge.send("render_preview_frame",
                                   {{"options", render_options(clip, "gif")}, {"time", 0.5 * i}}));
  }

  for (int id : estimates) {
    Json answer = bridge.answer(id);
    if (id == estimates.back())
      EXPECT_TRUE(answer["ok"].is_number_unsigned()) << answer.dump();
    else
      EXPECT_EQ(answer.value("error", ""), core::kSuperseded) << answer.dump();
  }
  for (int id : previews) {
    Json answer = bridge.answer(id);
    if (id == previews.back())
      EXPECT_TRUE(answer.value("ok", "").starts_with("data:image/gif;base64,")) << answer.dump();
    else
      EXPECT_EQ(answer.value("error", ""), core::kSuperseded) << answer.dump();
  }
  // Superseding kills the children of earlier requests rather than letting them run on.
  EXPECT_TRUE(eventually([&] { return child_processes(bridge.pid()).empty(); }));
  const std::size_t most = peak.stop();
  EXPECT_GE(most, 1u) << "the sampler saw no child at all";
  EXPECT_LE(most, core::default_render_slots());
  EXPECT_TRUE(leftover_temp_files(tmp.path()).empty());

  // A newer fit supersedes an earlier one the same way, and only a fit does.
  Json fit_options = render_options(clip, "gif");
  fit_options["end"] = 3.7;
  int older_fit = bridge.send("fit_output_size", {{"options", fit_options}, {"maxBytes", 20000}});
  int newer_fit = bridge.send("fit_output_size", {{"options", fit_options}, {"maxBytes", 30000}});
  EXPECT_EQ(bridge.answer(older_fit).value("error", ""), core::kSuperseded);
  EXPECT_TRUE(bridge.answer(newer_fit).contains("ok")) << bridge.answer(newer_fit).dump();

  // An estimate and a preview do not supersede each other.
  Json options = render_options(clip, "gif");
  int estimate = bridge.send("estimate_output_size", {{"options", options}});
  int preview = bridge.send("render_preview_frame", {{"options", options}, {"time", 1}});
  EXPECT_TRUE(bridge.answer(estimate)["ok"].is_number_unsigned());
  EXPECT_TRUE(bridge.answer(preview).contains("ok"));
  EXPECT_EQ(bridge.finish(), 0);
}

core::Answer answer_of(std::future<core::Answer>& future) {
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return std::unexpected("no answer");
  return future.get();
}

// The renders of `parent` now: children whose command line holds a filter graph. An export
// also describes its source first, a short run that takes no slot.
std::size_t render_children(pid_t parent) {
  std::size_t renders = 0;
  for (pid_t pid : child_processes(parent)) {
    // Plain reads: a process that ends mid-read makes a stream buffer throw.
    std::string cmdline;
    if (int fd =
            ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        fd >= 0) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        cmdline.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    }
    if (cmdline.find(std::string("-filter_complex") + '\0') != std::string::npos) ++renders;
  }
  return renders;
}

TEST(RenderLimits, CancelReachesAnExportStillWaitingForItsSlot) {
  ScratchDir out, in, tools;
  RecordingSink sink;
  // Real ffmpeg describes both sources, but a render (a filter graph writing a partial file;
  // the source itself is named by a pinned descriptor) reads an endless source in real time
  // instead, keeping its filter graph in its command line, until it is killed. So the first
  // export holds the one slot for as long as the test needs.
  write_fake_ffmpeg(
      tools.path(),
      "#!/bin/sh\nreal='" + real_ffmpeg().string() +
          "'\ncase \"$*\" in *-filter_complex*.partial-*) exec \"$real\" -hide_banner "
          "-loglevel error -re -f lavfi -i nullsrc=s=16x16:r=1 -filter_complex null "
          "-f null -;; esac\nexec \"$real\" \"$@\"\n");
  core::Dispatcher dispatcher({tools.path(), 2, 1}, sink);
  for (const char* name : {"hold-1.mp4", "hold-2.mp4"})
    fs::copy_file(fixture_clip("h264"), in / name);
  auto request = [&](const fs::path& input, const fs::path& destination) {
    Json options = render_options(input, "gif");
    options["start"] = 0;
    options["end"] = 1;
    options["width"] = 320;
    options["output"] = destination.string();
    auto answered = std::make_shared<std::promise<core::Answer>>();
    dispatcher.dispatch("export_animation", {{"options", options}},
                        [answered](core::Answer a) { answered->set_value(std::move(a)); });
    return answered->get_future();
  };
  write_file(out / "waiting.gif", "earlier");
  auto running = request(in / "hold-1.mp4", out / "running.gif");
  ASSERT_TRUE(eventually([&] { return render_children(::getpid()) == 1; }, 60s));
  auto waiting = request(in / "hold-2.mp4", out / "waiting.gif");
  // Once the second export's description has ended, only renders are left.
  ASSERT_TRUE(eventually(
      [&] { return child_processes(::getpid()).size() == render_children(::getpid()); }, 60s));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(render_children(::getpid()), 1u) << "the second export waits for the slot";

  std::promise<core::Answer> cancelled;
  dispatcher.dispatch("cancel_conversion", core::Json::object(),
                      [&](core::Answer a) { cancelled.set_value(std::move(a)); });
  EXPECT_EQ(cancelled.get_future().get(), core::Json(nullptr));
  EXPECT_EQ(answer_of(running), std::unexpected(std::string("cancelled")));
  EXPECT_EQ(answer_of(waiting), std::unexpected(std::string("cancelled")));
  dispatcher.drain();
  EXPECT_EQ(read_file(out / "waiting.gif"), "earlier");
  EXPECT_EQ(directory_entries(out.path()), std::vector<std::string>{"waiting.gif"});
  EXPECT_TRUE(child_processes(::getpid()).empty());
}

}  // namespace
}  // namespace zelvo::test

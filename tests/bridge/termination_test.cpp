// How the bridge ends when it is told to, and when it is killed: no ffmpeg of its own may run
// on, writing into a partial file nobody will finish.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_client.hpp"
#include "bridge_faults_support.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

// Running, not merely a zombie waiting for a parent that no longer reaps it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A bridge with an export and a preview whose ffmpeg wait forever on a pipe nobody writes; both
// children have started and the export's partial file exists.
struct StuckRenders {
  StuckRenders() : bridge(BridgeOptions().with_env("TMPDIR", tmp.path().string())) {
    never_written = in / "never-written.mp4";
    if (::mkfifo(never_written.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    Json options = render_options(never_written, "gif");
    options["output"] = (out / "anim.gif").string();
    bridge.send("export_animation", {{"options", options}});
    bridge.send("render_preview_frame", {{"options", options}, {"time", 0}});
    ok = eventually([&] {
      children = child_processes(bridge.pid());
      return children.size() == 2 && partial_files(out.path()).size() == 1;
    });
  }
  // Whatever a failed check left behind must not hang the test: the stuck renders would keep the
  // bridge from ever ending.
  ~StuckRenders() {
    if (const pid_t pid = bridge.pid(); pid > 0) {
      for (pid_t child : child_processes(pid)) ::kill(child, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : children)
      if (running(pid)) ::kill(pid, SIGKILL);  // what an orphan would go on doing
  }

  ScratchDir tmp, in, out;
  fs::path never_written;
  BridgeClient bridge;
  std::vector<pid_t> children;
  bool ok = false;
};

TEST(Termination, SignalStopsTheChildrenAndRemovesPartialAndTemporaryFiles) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    StuckRenders renders;
    ASSERT_TRUE(renders.ok);
    ASSERT_EQ(private_temp_dirs(renders.tmp.path()).size(), 1u);
    ASSERT_EQ(::kill(renders.bridge.pid(), signal), 0);
    EXPECT_EQ(renders.bridge.finish(), -1) << "ends by the signal, as before";
    for (pid_t pid : renders.children) EXPECT_FALSE(running(pid)) << "ffmpeg " << pid;
    EXPECT_TRUE(directory_entries(renders.out.path()).empty()) << "the partial file goes";
    EXPECT_TRUE(private_temp_dirs(renders.tmp.path()).empty());
  }
}

TEST(Termination, NoFfmpegOutlivesAKilledBridgeAndItsPartialFileIsKeptAsIs) {
  std::string partial;
  ScratchDir out;
  {
    StuckRenders renders;
    ASSERT_TRUE(renders.ok);
    partial = partial_files(renders.out.path()).front();
    ASSERT_EQ(::kill(renders.bridge.pid(), SIGKILL), 0);
    renders.bridge.finish();
    for (pid_t pid : renders.children)
      EXPECT_TRUE(eventually([&] { return !running(pid); }, std::chrono::milliseconds(1000)))
          << "ffmpeg " << pid << " runs on";
    // Left by a killed run; its name says what it is, and a later run leaves it alone.
    EXPECT_TRUE(partial.starts_with(".anim.partial-") && partial.ends_with(".gif")) << partial;
    fs::rename(renders.out / partial, out / partial);
  }
  BridgeClient later;
  Json options = render_options(fixture_clip("h264"), "gif");
  options["output"] = (out / "anim.gif").string();
  EXPECT_TRUE(later.call("export_animation", {{"options", options}}).contains("ok"));
  EXPECT_EQ(later.finish(), 0);
  std::vector<std::string> expected = {partial, "anim.gif"};
  std::sort(expected.begin(), expected.end());
  auto entries = directory_entries(out.path());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, expected);
}

}  // namespace
}  // namespace zelvo::test

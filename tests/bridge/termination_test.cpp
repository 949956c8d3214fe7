// How the bridge ends when it is told to, and when it is killed: no ffmpeg of its own may run
// on, writing into a partial file nobody will finish.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// Stopped by a signal, as the renders of `StuckRenders` stop themselves.
bool stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// The ffmpeg beside a bridge of `StuckRenders`: each render stops itself before it starts, as
// one waiting forever on a stalled input would; the description of the source runs.
fs::path stopping_ffmpeg_dir(const fs::path& dir) {
  write_fake_ffmpeg(dir,
                    "#!/bin/sh\ncase \"$*\" in *-filter_complex*) kill -STOP $$ ;; esac\nexec '" +
                        real_ffmpeg().string() + "' \"$@\"\n");
  return dir;
}

// A bridge with an export and a preview whose ffmpeg wait forever; both children have started
// and the export's partial file exists.
struct StuckRenders {
  // `shared_tmp`: a TMPDIR shared with other bridges instead of one of its own.
  explicit StuckRenders(const fs::path& shared_tmp = {})
      : bridge(BridgeOptions()
                   .with_env("TMPDIR", (shared_tmp.empty() ? tmp.path() : shared_tmp).string())
                   .with_ffmpeg_dir(stopping_ffmpeg_dir(tools.path()))) {
    Json options = render_options(fixture_clip("h264"), "gif");
    options["output"] = (out / "anim.gif").string();
    bridge.send("export_animation", {{"options", options}});
    bridge.send("render_preview_frame", {{"options", options}, {"time", 0}});
    ok = eventually([&] {
      children = child_processes(bridge.pid());
      return children.size() == 2 && std::all_of(children.begin(), children.end(), stopped) &&
             partial_files(out.path()).size() == 1;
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

  ScratchDir tmp, tools, out;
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

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A bridge killed before it could clean up leaves its partial file beside the destination and
// its private temporary directory. The next start removes both, and nothing whose name does not
// prove it belongs to an ended run: not what a bridge still running has, nor look-alikes.
TEST(Termination, TheNextStartRemovesWhatAKilledBridgeLeftAndNothingElse) {
  ScratchDir tmp;
  StuckRenders killed(tmp.path()), alive(tmp.path());
  ASSERT_TRUE(killed.ok && alive.ok);
  ASSERT_EQ(private_temp_dirs(tmp.path()).size(), 2u);
  const std::string alive_prefix = "zelvo-gif-" + std::to_string(alive.bridge.pid()) + "-";
  ASSERT_EQ(::kill(killed.bridge.pid(), SIGKILL), 0);
  killed.bridge.finish();
  for (pid_t pid : killed.children)
    EXPECT_TRUE(eventually([&] { return !running(pid); }, std::chrono::milliseconds(1000)));
  ASSERT_EQ(partial_files(killed.out.path()).size(), 1u);

  // Names that prove nothing: no run at all, and a run of another pid namespace (whose pids
  // this one cannot look up), of this boot.
  std::string boot = first_line("/proc/sys/kernel/random/boot_id");
  std::erase(boot, '-');
  const std::vector<std::string> kept_dirs = {"zelvo-gif-Ab12Cd",
                                              "zelvo-gif-1-1-" + boot.substr(0, 8) + "-1-Ab12Cd"};
  for (const auto& name : kept_dirs) {
    fs::create_directory(tmp / name);
    fs::permissions(tmp / name, fs::perms::owner_all);
  }
  write_file(killed.out / ".anim.partial-Ab12Cd.gif", "an older run's");

  BridgeClient later(BridgeOptions().with_env("TMPDIR", tmp.path().string()));
  EXPECT_TRUE(later.call("cancel_conversion").contains("ok"));
  EXPECT_EQ(directory_entries(killed.out.path()),
            std::vector<std::string>{".anim.partial-Ab12Cd.gif"});
  EXPECT_EQ(partial_files(alive.out.path()).size(), 1u);
  std::vector<std::string> dirs;
  for (const auto& dir : private_temp_dirs(tmp.path())) {
    const std::string name = dir.filename().string();
    dirs.push_back(name.starts_with(alive_prefix) ? "alive" : name);
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<std::string> expected = kept_dirs;
  expected.push_back("alive");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dirs, expected);
  EXPECT_EQ(later.finish(), 0);
}

// Parts that do not fit the temporary folder lie hidden beside the destination. A bridge killed
// while they render leaves them there with its partial file, and the next start removes both.
TEST(Termination, TheNextStartRemovesThePartsAKilledBridgeLeftBesideTheDestination) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2)
    GTEST_SKIP() << "one core: exports keep one run";
  ScratchDir scratch, tools, out;
  const fs::path tmp = scratch / "tmp";
  ScratchMount small(tmp, "1m");
  if (!small.ok()) GTEST_SKIP() << "no right to mount a tmpfs";
  // Each render makes its output, as ffmpeg does first, then stops for good.
  write_fake_ffmpeg(tools.path(),
                    "#!/bin/sh\ncase \"$*\" in *-filter_complex*) for a; do out=$a; done; "
                    ": > \"$out\"; kill -STOP $$ ;; esac\nexec '" +
                        real_ffmpeg().string() + "' \"$@\"\n");
  std::vector<std::string> left;
  {
    BridgeClient killed(
        BridgeOptions().with_env("TMPDIR", tmp.string()).with_ffmpeg_dir(tools.path()));
    Json options = render_options(fixture_clip("h264"), "apng");
    options.update({{"start", 0},
                    {"end", 4},
                    {"fps", 15},
                    {"width", 640},
                    {"output", (out / "anim.png").string()}});
    killed.send("export_animation", {{"options", options}});
    // The partial file and two parts at least.
    ASSERT_TRUE(eventually([&] {
      left = directory_entries(out.path());
      return left.size() >= 3;
    })) << testing::PrintToString(left);
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    killed.finish();
  }
  BridgeClient later(BridgeOptions().with_env("TMPDIR", tmp.string()));
  EXPECT_TRUE(later.call("cancel_conversion").contains("ok"));
  EXPECT_TRUE(directory_entries(out.path()).empty())
      << "left: " << testing::PrintToString(directory_entries(out.path()));
  EXPECT_EQ(later.finish(), 0);
}

}  // namespace
}  // namespace zelvo::test

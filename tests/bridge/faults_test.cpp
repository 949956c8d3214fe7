// Faults from outside, through zelvo-bridge: ffmpeg missing, unusable or killed, destination
// folders that cannot be written, vanish or fill up, an unusable TMPDIR and inputs that never
// end. Each must give a clear answer and leave neither a partial file nor a temporary file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "bridge_faults_support.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kUnrecognised = "Format vidéo non reconnu ou non pris en charge.";
const std::string kFailed = "La conversion a échoué.\n";
const std::string kEarlier = "an earlier file the user keeps\n";

// Long enough that an export of it is still running when the test acts on it.
fs::path long_clip(const fs::path& dir) {
  fs::path clip = dir / "long.mp4";
  if (!run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=30", "-c:v",
                   "libx264", "-preset", "ultrafast", clip.string()}))
    throw std::runtime_error("could not make the long clip");
  return clip;
}

Settings export_of(const fs::path& input, const fs::path& output, double end = 30) {
  Settings s;
  s.input = input.string();
  s.output = output.string();
  s.end = end;
  s.fps = 25;
  s.width = 160;
  s.colors = 256;
  return s;
}

BridgeOptions with_tmpdir(const fs::path& tmpdir, const fs::path& ffmpeg_dir = {}) {
  BridgeOptions options;
  options.env = {{"TMPDIR", tmpdir.string()}};
  options.ffmpeg_dir = ffmpeg_dir;
  return options;
}

bool has_progress(const std::vector<Json>& lines) {
  for (const auto& line : lines)
    if (line.is_object() && line.value("event", "") == "export-progress") return true;
  return false;
}

void expect_nothing_left(BridgeClient& bridge, const fs::path& tmpdir, const fs::path& out_dir) {
  // An answer may come before the last sample's failed start has been reaped.
  EXPECT_TRUE(eventually([&] { return child_processes(bridge.pid()).empty(); }, 5s));
  EXPECT_TRUE(leftover_temp_files(tmpdir).empty());
  if (fs::exists(out_dir)) {
    EXPECT_TRUE(partial_files(out_dir).empty());
  }
}

TEST(Faults, MissingOrUnexecutableFfmpegGivesTheSystemsTextEverywhere) {
  struct Case {
    std::string label;
    bool make_file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no ffmpeg beside the bridge", false, "No such file or directory (os error 2)"},
      {"an ffmpeg that may not be executed", true, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    fs::create_directory(dir / "tools");
    fs::create_directory(dir / "tmp");
    if (c.make_file) {
      write_file(dir / "tools" / "ffmpeg", "#!/bin/sh\nexit 0\n");
      fs::permissions(dir / "tools" / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
    }
    write_file(dir / "out.gif", kEarlier);
    BridgeClient bridge(with_tmpdir(dir / "tmp", dir / "tools"));
    Settings s = export_of(fixture_clip("h264"), dir / "out.gif", 4);

    Settings short_selection = s;
    short_selection.end = 2;
    // Answered first: a later estimate would supersede it.
    EXPECT_EQ(bridge.call("estimate_output_size", options_args(short_selection)).value("error", ""),
              c.text);
    std::vector<int> ids = {
        bridge.send("probe_video", {{"path", fixture_clip("h264").string()}}),
        bridge.send("render_preview_frame", {{"options", s.json()}, {"time", 1}}),
        bridge.send("estimate_output_size", options_args(s)),  // six samples, all failing
        bridge.send("export_animation", options_args(s)),
    };
    for (int id : ids) EXPECT_EQ(bridge.answer(id).value("error", ""), c.text) << "request " << id;
    EXPECT_EQ(read_file(dir / "out.gif"), kEarlier);
    expect_nothing_left(bridge, dir / "tmp", dir.path());
    EXPECT_EQ(bridge.finish(), 0);
  }
}

TEST(Faults, FfmpegKilledFromOutsideIsAFailureNotACancel) {
  ScratchDir dir;
  fs::create_directory(dir / "tmp");
  write_file(dir / "out.gif", kEarlier);
  BridgeClient bridge(with_tmpdir(dir / "tmp"));
  int id = bridge.send("export_animation",
                       options_args(export_of(long_clip(dir.path()), dir / "out.gif")));
  // Past the share of a palette run (where the export makes one), so the children are the
  // runs that write the animation (one, or the parts of a split export) with work left.
  auto halfway = [](const std::vector<Json>& lines) {
    for (const auto& line : lines)
      if (line.is_object() && line.value("event", "") == "export-progress" &&
          line["payload"].value("ratio", 0.0) > 0.5)
        return true;
    return false;
  };
  ASSERT_TRUE(bridge.wait_until(halfway, 60s));
  auto children = child_processes(bridge.pid());
  ASSERT_FALSE(children.empty());
  for (pid_t child : children) ASSERT_EQ(::kill(child, SIGKILL), 0);

  Json answer = bridge.answer(id);
  if (children.size() > 1) {
    // The passes of a split export: it gives way to one run, which nothing stops.
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"].get<std::uint64_t>(), fs::file_size(dir / "out.gif"));
  } else {
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(kFailed)) << answer.dump();
    EXPECT_EQ(read_file(dir / "out.gif"), kEarlier);
  }
  // The export took its handle back: a cancel now has nothing to stop.
  Json cancel = bridge.call("cancel_conversion");
  EXPECT_TRUE(cancel.contains("ok") && cancel["ok"].is_null()) << cancel.dump();
  expect_nothing_left(bridge, dir / "tmp", dir.path());
}

TEST(Faults, DestinationFolderThatCannotBeWritten) {
  ScratchDir dir;
  fs::create_directory(dir / "tmp");
  const fs::path folder = dir / "locked";
  std::string os_text;
  // Root writes through permission bits, so there a read-only mount stands for the locked folder.
  std::optional<ScratchMount> mount;
  if (::geteuid() == 0) {
    mount.emplace(folder, "1m");
    if (!mount->ok()) GTEST_SKIP() << "running as root without the right to mount a tmpfs";
    write_file(folder / "out.gif", kEarlier);
    ASSERT_TRUE(mount->remount_read_only());
    os_text = "Read-only file system (os error 30)";
  } else {
    fs::create_directory(folder);
    write_file(folder / "out.gif", kEarlier);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec);
    os_text = "Permission denied (os error 13)";
  }
  BridgeClient bridge(with_tmpdir(dir / "tmp"));
  Json answer = bridge.call("export_animation",
                            options_args(export_of(fixture_clip("h264"), folder / "out.gif", 1)));
  EXPECT_EQ(answer.value("error", ""),
            kFailed + "Impossible d'écrire dans le dossier de destination : " + os_text);
  EXPECT_EQ(read_file(folder / "out.gif"), kEarlier);
  expect_nothing_left(bridge, dir / "tmp", folder);
  if (!mount) fs::permissions(folder, fs::perms::owner_all);
}

TEST(Faults, DestinationFolderDeletedMidExport) {
  ScratchDir dir;
  fs::create_directory(dir / "tmp");
  fs::create_directory(dir / "out");
  BridgeClient bridge(with_tmpdir(dir / "tmp"));
  int id =
      bridge.send("export_animation",
                  options_args(export_of(long_clip(dir.path()), dir / "out" / "anim.gif", 12)));
  ASSERT_TRUE(bridge.wait_until(has_progress, 60s));
  fs::remove_all(dir / "out");

  // ffmpeg finishes into its open, now unlinked, file; the final rename has nowhere to go.
  Json answer = bridge.answer(id);
  EXPECT_EQ(answer.value("error", ""), kFailed + "No such file or directory (os error 2)")
      << answer.dump();
  EXPECT_FALSE(fs::exists(dir / "out"));
  expect_nothing_left(bridge, dir / "tmp", dir / "out");
}

TEST(Faults, FullDiskKeepsTheEarlierFile) {
  ScratchDir dir;
  fs::create_directory(dir / "tmp");
  ScratchMount small(dir / "small", "256k");
  if (!small.ok()) GTEST_SKIP() << "a small tmpfs needs root and the right to mount";
  write_file(dir / "small" / "out.gif", kEarlier);
  BridgeClient bridge(with_tmpdir(dir / "tmp"));
  Settings s = export_of(fixture_clip("h264"), dir / "small" / "out.gif", 4);
  s.width = 320;  // some megabytes of GIF, far beyond the 256 KiB
  Json answer = bridge.call("export_animation", options_args(s));
  ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
  const std::string text = answer["error"].get<std::string>();
  EXPECT_TRUE(text.starts_with(kFailed)) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_EQ(read_file(dir / "small" / "out.gif"), kEarlier);
  EXPECT_EQ(directory_entries(dir / "small"), std::vector<std::string>{"out.gif"});
  expect_nothing_left(bridge, dir / "tmp", dir / "small");
}

// Leaves about `free_bytes` free on the file system of `dir` by filling it with one file.
bool fill_leaving(const fs::path& dir, std::uint64_t free_bytes) {
  struct statvfs fs_info {};
  if (::statvfs(dir.c_str(), &fs_info) != 0) return false;
  const std::uint64_t available = std::uint64_t(fs_info.f_bavail) * fs_info.f_frsize;
  if (available <= free_bytes) return true;
  write_file(dir / "filler", std::string(available - free_bytes, 'f'));
  return true;
}

// ffmpeg 5.1 exits 0 when the trailer or the last flush hits a full disk, leaving a file cut
// short: that must never replace the earlier file, nor be answered as a success.
TEST(Faults, FullDiskAtTheTrailerKeepsTheEarlierFile) {
  for (const std::string format : {"gif", "apng"}) {
    SCOPED_TRACE(format);
    ScratchDir dir;
    fs::create_directory(dir / "tmp");
    ScratchMount small(dir / "small", "256k");
    if (!small.ok()) GTEST_SKIP() << "a small tmpfs needs root and the right to mount";
    const fs::path out = dir / "small" / (format == "gif" ? "out.gif" : "out.png");
    write_file(out, kEarlier);
    // Less than ffmpeg's 32 KiB write buffer, so everything fails only when it is flushed.
    ASSERT_TRUE(fill_leaving(dir / "small", 8192));
    Settings s = export_of(fixture_clip("h264"), out, 1);
    s.format = format;
    s.width = format == "gif" ? 160 : 64;  // 47 and 32 KiB in all

    BridgeClient bridge(with_tmpdir(dir / "tmp"));
    Json answer = bridge.call("export_animation", options_args(s));
    ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
    const std::string text = answer["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with(kFailed)) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_EQ(text.find(".partial-"), std::string::npos) << "shows the hidden name: " << text;
    EXPECT_NE(text.find(out.string()), std::string::npos) << text;
    EXPECT_EQ(read_file(out), kEarlier);
    auto entries = directory_entries(dir / "small");
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"filler", out.filename()}));
    expect_nothing_left(bridge, dir / "tmp", dir / "small");
  }
}

// Whether `wrapper` can run a program at all here.
bool runs_under(std::vector<std::string> wrapper) {
  if (!fs::exists(wrapper.front())) return false;
  wrapper.push_back("/bin/true");
  std::vector<char*> argv;
  for (auto& arg : wrapper) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file the user may write in a folder they may not: the render goes to the private
// temporary directory and is copied over the file once whole; when the copy cannot be made
// (here a full disk), the earlier file stays as it was. Root writes through permission bits,
// so as root the bridge runs without the right to override them.
TEST(Faults, WritableFileInAFolderThatIsNot) {
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) {
    wrapper = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
               "--inh-caps=-all"};
    if (!runs_under(wrapper))
      GTEST_SKIP() << "as root this needs setpriv and the right to drop capabilities";
  }
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "no room for the copy" : "room enough");
    ScratchDir dir;
    fs::create_directory(dir / "tmp");
    std::optional<ScratchMount> mount;
    const fs::path folder = dir / "locked";
    if (full) {
      mount.emplace(folder, "256k");
      if (!mount->ok()) GTEST_SKIP() << "a small tmpfs needs root and the right to mount";
    } else {
      fs::create_directory(folder);
    }
    const fs::path out = folder / "out.gif";
    write_file(out, kEarlier);
    if (full) {
      ASSERT_TRUE(fill_leaving(folder, 8192));
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    Settings s = export_of(fixture_clip("h264"), out, 1);
    s.width = 160;  // 47 KiB

    BridgeOptions options = with_tmpdir(dir / "tmp");
    options.wrapper = wrapper;
    BridgeClient bridge(options);
    Json answer = bridge.call("export_animation", options_args(s));
    if (full) {
      EXPECT_EQ(answer.value("error", ""), kFailed + "No space left on device (os error 28)")
          << answer.dump();
      EXPECT_EQ(read_file(out), kEarlier);
    } else {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      const std::string bytes = read_file(out);
      EXPECT_EQ(answer["ok"].get<std::uint64_t>(), bytes.size());
      auto animation = parse_animation(bytes);
      ASSERT_TRUE(animation);
      EXPECT_EQ(animation->width, 160u);
    }
    auto entries = directory_entries(folder);
    std::sort(entries.begin(), entries.end());
    const std::vector<std::string> expected =
        full ? std::vector<std::string>{"filler", "out.gif"} : std::vector<std::string>{"out.gif"};
    EXPECT_EQ(entries, expected);
    expect_nothing_left(bridge, dir / "tmp", folder);
    ::chmod(folder.c_str(), 0755);
  }
}

TEST(Faults, UnusableTmpdirFailsOnlyTheRendersThatNeedIt) {
  ScratchDir dir;
  write_file(dir / "a-file", "");
  ScratchMount read_only(dir / "read-only", "64k", true);
  struct Case {
    std::string label;
    fs::path tmpdir;
    std::string text;
  };
  std::vector<Case> cases = {
      {"missing directory", dir / "missing" / "deeper", "No such file or directory (os error 2)"},
      {"a file, not a directory", dir / "a-file", "Not a directory (os error 20)"},
  };
  if (read_only.ok())
    cases.push_back(
        {"read-only file system", dir / "read-only", "Read-only file system (os error 30)"});
  else
    std::cout << "read-only TMPDIR case skipped: no right to mount a tmpfs\n";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BridgeClient bridge(with_tmpdir(c.tmpdir));
    Settings s = export_of(fixture_clip("h264"), dir / "out.gif", 1);
    s.width = 48;
    Json probe = bridge.call("probe_video", {{"path", fixture_clip("h264").string()}});
    EXPECT_EQ(probe["ok"]["width"], 320) << probe.dump();
    EXPECT_EQ(bridge.call("render_preview_frame", {{"options", s.json()}, {"time", 0.5}})
                  .value("error", ""),
              c.text);
    EXPECT_EQ(bridge.call("estimate_output_size", options_args(s)).value("error", ""), c.text);
    Settings long_selection = s;
    long_selection.end = 4;
    EXPECT_EQ(bridge.call("estimate_output_size", options_args(long_selection)).value("error", ""),
              c.text);

    // The export writes beside its destination and never needs TMPDIR.
    Json exported = bridge.call("export_animation", options_args(s));
    ASSERT_TRUE(exported.contains("ok")) << exported.dump();
    auto animation = parse_animation(read_file(dir / "out.gif"));
    ASSERT_TRUE(animation);
    EXPECT_EQ(animation->width, 48u);
    EXPECT_TRUE(child_processes(bridge.pid()).empty());
    EXPECT_EQ(bridge.finish(), 0);
    fs::remove(dir / "out.gif");
  }
}

// A named pipe is no video file, and opening one to read would wait for a writer: it is
// refused at once, with or without a writer waiting, and holds nothing.
TEST(Faults, NamedPipeInputsAreRefusedAtOnce) {
  ScratchDir dir;
  fs::create_directory(dir / "tmp");
  ASSERT_EQ(::mkfifo((dir / "stuck.mp4").c_str(), 0600), 0);
  BridgeClient bridge(with_tmpdir(dir / "tmp"));

  const auto sent = Clock::now();
  Json probe = bridge.call("probe_video", {{"path", (dir / "stuck.mp4").string()}});
  EXPECT_EQ(probe.value("error", ""), kUnrecognised) << probe.dump();
  Json exported = bridge.call("export_animation",
                              options_args(export_of(dir / "stuck.mp4", dir / "out.gif", 1)));
  EXPECT_EQ(exported.value("error", ""), kUnrecognised) << exported.dump();
  EXPECT_LT(Clock::now() - sent, 10s);
  EXPECT_FALSE(fs::exists(dir / "out.gif"));
  expect_nothing_left(bridge, dir / "tmp", dir.path());
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace zelvo::test

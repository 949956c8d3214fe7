// The files the user chose, and how many descriptors their pins hold over a long session.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/chosen_files.hpp"

namespace zelvo::shell {
namespace {

namespace fs = std::filesystem;

// Drop after drop under a low descriptor limit: only the video shown, the latest drop and the
// files exports wrote stay pinned, and the process can still open files.
TEST(ChosenFiles, DropAfterDropPinsOnlyTheShownVideoAndTheWrittenFiles) {
  char name[] = "/tmp/zelvo-chosen-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const fs::path dir = name;
  constexpr int kDrops = 1000;
  for (int i = 0; i < kDrops; ++i) std::ofstream(dir / ("drop-" + std::to_string(i) + ".mp4"));
  std::ofstream(dir / "shown.mp4");
  std::ofstream(dir / "written.gif");
  const std::string shown = dir / "shown.mp4";
  const std::string written = dir / "written.gif";

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    ChosenFiles chosen;
    chosen.add(shown, Choice::opened);
    chosen.shown(shown);
    chosen.add(written, Choice::saved);
    chosen.pin(written);
    std::string last;
    for (int i = 0; i < kDrops; ++i) {
      last = dir / ("drop-" + std::to_string(i) + ".mp4");
      chosen.add(std::vector<std::string>{last}, Choice::opened);
    }
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "out of descriptors";
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(chosen.chosen(shown, Choice::opened));
    EXPECT_TRUE(chosen.pinned(shown));
    EXPECT_TRUE(chosen.pinned(written));
    EXPECT_TRUE(chosen.chosen(written, Choice::saved));
    EXPECT_TRUE(chosen.pinned(last));
    EXPECT_FALSE(chosen.chosen(dir / "drop-0.mp4", Choice::opened)) << "a video no longer shown";
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvo::shell

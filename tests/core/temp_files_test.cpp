/*
 * Exercises PrivateTempDir on the real file system, along with the names given to temporary files.
 * The directory tests point TMPDIR at a scratch directory, ask path() for a directory, tamper with
 * it on disk and ask again; the object then goes out of scope and the test looks at what remains.
 * TMPDIR belongs to the whole process, so these tests unset it at their end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/process/temp_files.hpp"
#include "test_support.hpp"

namespace zelvo::core {
namespace {

TEST(PrivateTempDir, PrivateInsideTmpdirAndRemadeWhenSomeoneDeletesIt) {
  test::ScratchDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    PrivateTempDir dir;
    auto first = dir.path();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->parent_path(), tmp.path());
    struct stat info {};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    std::filesystem::remove_all(*first);  // a temp cleaner during a long session
    auto second = dir.path();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::filesystem::is_directory(*second));
    // A file inside makes the destructor face a directory that is not empty.
    test::write_file(*second / "left-over", "x");
  }
  EXPECT_TRUE(test::directory_entries(tmp.path()).empty());
  ::unsetenv("TMPDIR");
}

// A cleaner removed our directory and someone put something else at its name: every later
// render must go to a new private directory, and what was planted stays untouched.
TEST(PrivateTempDir, AnythingButOurPrivateDirectoryAtItsNameIsLeftAloneAndReplaced) {
  namespace fs = std::filesystem;
  test::ScratchDir tmp, elsewhere;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> plant;
    bool needs_root = false;  // to give a directory away
  };
  // Kept outside TMPDIR, so that the last check on tmp counts only what was made there.
  const fs::path theirs = elsewhere / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::owner_all);
  const Case cases[] = {
      {"a symlink to a private directory of someone else",
       [&](const fs::path& at) { fs::create_directory_symlink(theirs, at); }},
      {"a directory others may read",
       [](const fs::path& at) {
         // The mode is set after creation because the umask trims what create_directory asks for;
         // 0744 differs from 0700 only in the two read bits.
         fs::create_directory(at);
         fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
       }},
      {"a private directory of another user",
       [](const fs::path& at) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms::owner_all);
         // The mode is already 0700, so the owner alone tells this directory from ours.
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       true},
      {"a file", [](const fs::path& at) { test::write_file(at, "theirs"); }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.label);
    fs::path planted;
    {
      PrivateTempDir dir;
      auto first = dir.path();
      ASSERT_TRUE(first) << first.error();
      planted = *first;
      fs::remove_all(planted);
      c.plant(planted);
      auto second = dir.path();
      ASSERT_TRUE(second) << second.error();
      EXPECT_NE(*second, planted);
      struct stat info {};
      // lstat does not follow links, so a symlink to a directory would fail the check below.
      ASSERT_EQ(::lstat(second->c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_EQ(dir.path(), second) << "ours is kept while it stays ours";
    }
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted, ec))) << "the planted thing stays";
    EXPECT_TRUE(test::directory_entries(theirs).empty()) << "nothing was written through it";
    // In the symlink case this removes the link and not its target, which later cases still
    // inspect.
    fs::remove_all(planted);
    EXPECT_TRUE(test::directory_entries(tmp.path()).empty()) << "ours went";
  }
  ::unsetenv("TMPDIR");
}

TEST(PrivateTempDir, MissingTmpdirIsAnOsError) {
  ::setenv("TMPDIR", "/nonexistent/zelvo", 1);
  // Construction goes through even with an unusable TMPDIR; the failure comes back from path() as
  // a value.
  PrivateTempDir dir;
  auto path = dir.path();
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "No such file or directory (os error 2)");
}

TEST(TempFileNames, CarryThePidAndAProcessWideNumber) {
  auto a = next_temp_number();
  auto b = next_temp_number();
  // Holds only while no other thread draws a number between the two calls.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(temp_file_name(7, "-alpha.png"),
            "zelvo-gif-" + std::to_string(::getpid()) + "-7-alpha.png");
}

}  // namespace
}  // namespace zelvo::core

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/temp_files.hpp"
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
    test::write_file(*second / "left-over", "x");
  }
  EXPECT_TRUE(test::directory_entries(tmp.path()).empty());
  ::unsetenv("TMPDIR");
}

TEST(PrivateTempDir, MissingTmpdirIsAnOsError) {
  ::setenv("TMPDIR", "/nonexistent/zelvo", 1);
  PrivateTempDir dir;
  auto path = dir.path();
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "No such file or directory (os error 2)");
}

TEST(TempFileNames, CarryThePidAndAProcessWideNumber) {
  auto a = next_temp_number();
  auto b = next_temp_number();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(temp_file_name(7, "-alpha.png"),
            "zelvo-gif-" + std::to_string(::getpid()) + "-7-alpha.png");
}

}  // namespace
}  // namespace zelvo::core

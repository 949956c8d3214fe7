#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/context/disk_room.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

// Exports at the same time share one file system's free space: what one holds, the next cannot
// claim, until it is given back.
TEST(DiskRoom, ExportsShareTheFreeSpaceOfAFileSystem) {
  ScratchDir scratch;
  fs::create_directory(scratch / "other");
  core::DiskRoom room;
  const std::uint64_t most = fs::space(scratch.path()).available / 10 * 6;
  std::optional<core::DiskRoom::Reservation> first = room.reserve(scratch.path(), most);
  ASSERT_TRUE(first);
  // Another folder of the same file system draws on the same space.
  EXPECT_FALSE(room.reserve(scratch / "other", most));
  EXPECT_TRUE(room.reserve(scratch / "other", most / 3));
  first.reset();
  EXPECT_TRUE(room.reserve(scratch / "other", most));
  EXPECT_FALSE(room.reserve(scratch / "missing", 1)) << "no file system to ask";
}

}  // namespace
}  // namespace zelvo::test

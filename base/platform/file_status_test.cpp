/*
 * Checks the size, the folder flag and an exact shift of the modification time, and how a missing
 * path fails.
 */
#include "base/platform/file_status.h"

#include <gtest/gtest.h>

#include "base/test_support/temp_dir.h"

namespace platform {
namespace {

TEST(FileStatus, ReportsTimeSizeAndMissingFiles) {
  test_support::TempDir temp("file_status");
  const auto& dir = temp.path();
  auto file = dir / "f";
  test_support::write_file(file, "12345");
  auto first = file_status(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5u);
  EXPECT_FALSE(first->is_directory);
  EXPECT_TRUE(file_status(dir)->is_directory);

  // Shifting by exactly 3 seconds must raise seconds by 3 and leave nanoseconds as they were,
  // which shows both fields are copied without rounding.
  auto later = std::filesystem::last_write_time(file) + std::chrono::seconds(3);
  std::filesystem::last_write_time(file, later);
  auto second = file_status(file);
  ASSERT_TRUE(second);
  EXPECT_NE(second->modified, first->modified);
  EXPECT_EQ(second->modified.seconds, first->modified.seconds + 3);
  EXPECT_EQ(second->modified.nanoseconds, first->modified.nanoseconds);

  auto missing = file_status(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A regular file used as a folder fails with ENOTDIR rather than ENOENT. is_not_found in
  // files.cpp treats both as not found.
  auto through_file = file_status(file / "below");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace platform

#include "base/platform/file_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace platform {
namespace {

TEST(FileStatus, ReportsTimeSizeAndMissingFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("file-status-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "f";
  std::ofstream(file) << "12345";
  auto first = file_status(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5u);
  EXPECT_FALSE(first->is_directory);
  EXPECT_TRUE(file_status(dir)->is_directory);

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
  auto through_file = file_status(file / "below");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), std::errc::not_a_directory);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform

#include "base/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/platform/process_info.h"
#include "base/test_support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  static void put(const fs::path& p, const std::string& text) { test_support::write_file(p, text); }
  static std::string get(const fs::path& p) { return test_support::read_file(p); }

  test_support::TempDir temp_{"platform_files"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(FilesTest, RenameRefusesAnExistingTargetUnlessAskedToReplace) {
  put(dir_ / "a", "A");
  put(dir_ / "b", "B");
  auto refused = rename_write_through(dir_ / "a", dir_ / "b", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(get(dir_ / "a"), "A");
  EXPECT_EQ(get(dir_ / "b"), "B");

  ASSERT_TRUE(rename_write_through(dir_ / "a", dir_ / "b", true));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(get(dir_ / "b"), "A");

  ASSERT_TRUE(rename_write_through(dir_ / "b", dir_ / "c", false));
  EXPECT_EQ(get(dir_ / "c"), "A");
}

TEST_F(FilesTest, CopyReplacesTheTargetAndKeepsTheSourceAndItsMode) {
  put(dir_ / "src", "short");
  put(dir_ / "dst", "a much longer old content");
  fs::permissions(dir_ / "src", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(copy_file_replacing(dir_ / "src", dir_ / "dst"));
  EXPECT_EQ(get(dir_ / "dst"), "short");
  EXPECT_EQ(get(dir_ / "src"), "short");
  EXPECT_EQ(fs::status(dir_ / "dst").permissions(), fs::status(dir_ / "src").permissions());
  auto missing = copy_file_replacing(dir_ / "missing", dir_ / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_FALSE(fs::exists(dir_ / "dst2"));
}

TEST_F(FilesTest, OpenModesCreateTruncateAppendAndRefuseAsDocumented) {
  auto absent = File::open(dir_ / "f", OpenMode::WriteExisting);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(is_not_found(absent.error()));
  EXPECT_FALSE(fs::exists(dir_ / "f"));

  auto created = File::open(dir_ / "f", OpenMode::CreateNew);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->write_all(std::as_bytes(std::span("hello", 5))));
  ASSERT_TRUE(created->sync());
  ASSERT_TRUE(created->close());
  EXPECT_EQ(File::open(dir_ / "f", OpenMode::CreateNew).error(), std::errc::file_exists);

  auto appended = File::open(dir_ / "f", OpenMode::Append);
  ASSERT_TRUE(appended->write_all(std::as_bytes(std::span("!", 1))));
  appended->close();
  EXPECT_EQ(get(dir_ / "f"), "hello!");

  auto shared = File::open(dir_ / "f", OpenMode::WriteShared);
  ASSERT_TRUE(shared);
  shared->close();
  EXPECT_EQ(get(dir_ / "f"), "hello!");

  auto reader = File::open(dir_ / "f", OpenMode::Read);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->read_all().value(), "hello!");
  EXPECT_TRUE(reader->modification_time().has_value());
  EXPECT_TRUE(fcntl(reader->native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FilesTest, RemoveFileNeverRemovesAFolderAndNotFoundCoversMissingFolders) {
  fs::create_directory(dir_ / "sub");
  EXPECT_FALSE(remove_file(dir_ / "sub"));
  EXPECT_TRUE(fs::exists(dir_ / "sub"));
  EXPECT_TRUE(is_not_found(remove_file(dir_ / "nothing").error()));
  EXPECT_TRUE(is_not_found(remove_file(dir_ / "no" / "thing").error()));
  EXPECT_EQ(create_folder(dir_ / "sub").error(), std::errc::file_exists);
}

TEST(FileErrors, WriteZeroHasItsText) {
  EXPECT_EQ(std::error_code(FileErrc::write_zero).message(), "failed to write whole buffer");
}

TEST(ProcessInfo, KnowsItsExecutableAndArguments) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "base_platform_test");
  auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("base_platform_test"), std::string::npos);
}

TEST(ProcessInfo, ImageNameIsTheProgramFileNameInFull) {
  // Longer than the kernel's 15-byte process name.
  EXPECT_EQ(process_image_name(current_process_id()), "base_platform_test");
  // Beyond the kernel's largest process id (2^22).
  EXPECT_EQ(process_image_name(4'194'305 + 7), std::nullopt);
}

}  // namespace
}  // namespace platform

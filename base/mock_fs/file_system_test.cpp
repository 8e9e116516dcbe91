/*
 * Runs each SystemFileSystem operation against a fresh TempDir from the SystemFs fixture. Each
 * test checks both the result and what is left on disk, with entries() giving the folder's sorted
 * names. The last test builds FileSystemWithOverrides directly and through with_exe_path, to check
 * which answers come from its fields and which from the disk.
 */
#include "base/mock_fs/file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support/temp_dir.h"

namespace mock_fs {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

class SystemFs : public ::testing::Test {
 protected:
  // Sorted, since directory_iterator yields entries in no set order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  SystemFileSystem fs_;
  TempDir temp_{"sys"};
  // dir_ refers into temp_, which is declared first and so is constructed before this reference
  // binds.
  const fs::path& dir_ = temp_.path();
};

TEST_F(SystemFs, RenameNeverReplacesButCopyDoes) {
  write_file(dir_ / "a", "A");
  write_file(dir_ / "b", "B");
  // Renaming onto an existing file fails with Io and leaves both files as they were.
  auto renamed = fs_.rename(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind, FsErrorKind::Io);
  EXPECT_EQ(read_file(dir_ / "a"), "A");
  EXPECT_EQ(read_file(dir_ / "b"), "B");
  ASSERT_TRUE(fs_.copy(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(read_file(dir_ / "b"), "A");
  EXPECT_EQ(read_file(dir_ / "a"), "A");
  ASSERT_TRUE(fs_.rename(dir_ / "a", dir_ / "c"));
  EXPECT_THAT(entries(), ::testing::ElementsAre("b", "c"));
}

TEST_F(SystemFs, CreateNewGivesTheBareIoError) {
  ASSERT_TRUE(fs_.create_new(dir_ / "n"));
  EXPECT_EQ(fs::file_size(dir_ / "n"), 0u);
  std::expected<void, std::error_code> again = fs_.create_new(dir_ / "n");
  ASSERT_FALSE(again);
  // The bare std::error_code compares equal to the portable errc condition.
  EXPECT_EQ(again.error(), std::errc::file_exists);
}

TEST_F(SystemFs, PlainWriteNeedsAnExistingFileAndLeavesExactlyTheNewBytes) {
  // A plain write never creates a file: a missing target fails with no_such_file_or_directory and
  // stays missing.
  auto missing = fs_.write(dir_ / "m", "x", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FsErrorKind::Io);
  EXPECT_EQ(missing.error().io.code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir_ / "m"));

  // 50000 bytes are overwritten by 20000, so the equality check also proves the old 30000-byte
  // tail was cut off. The markers at 8191 and 8192 sit either side of the 8192-byte mark, so
  // content slipped across it shows up.
  write_file(dir_ / "long", std::string(50000, 'o'));
  std::string shorter(20000, 'n');
  shorter[8191] = 'x';
  shorter[8192] = 'y';
  ASSERT_TRUE(fs_.write(dir_ / "long", shorter, false));
  EXPECT_EQ(read_file(dir_ / "long"), shorter);
}

TEST_F(SystemFs, AtomicWriteReplacesAndLeavesNoTemporaryFolder) {
  write_file(dir_ / "t", "old content, longer");
  ASSERT_TRUE(fs_.write(dir_ / "t", "new", true));
  EXPECT_EQ(read_file(dir_ / "t"), "new");
  ASSERT_TRUE(fs_.write(dir_ / "fresh", "", true));
  EXPECT_EQ(read_file(dir_ / "fresh"), "");
  // Only the two targets remain; no temporary folder is left beside them.
  EXPECT_THAT(entries(), ::testing::ElementsAre("fresh", "t"));
}

TEST_F(SystemFs, AtomicWriteIntoAMissingFolderFailsAndCreatesNothing) {
  // The missing parent makes the atomic write fail at the Machinery stage, creating neither the
  // parent nor any temporary folder.
  auto failed = fs_.write(dir_ / "no" / "t", "x", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FsErrorKind::AtomicWrites);
  EXPECT_EQ(failed.error().stage, AtomicWriteStage::Machinery);
  EXPECT_TRUE(entries().empty());
}

TEST_F(SystemFs, WriteNewRefusesAnExistingTargetAndCleansUp) {
  write_file(dir_ / "t", "keep me");
  // write_new refuses an existing target with an AtomicWrites error and leaves no temporary folder
  // behind.
  auto refused = fs_.write_new(dir_ / "t", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FsErrorKind::AtomicWrites);
  EXPECT_EQ(read_file(dir_ / "t"), "keep me");
  EXPECT_THAT(entries(), ::testing::ElementsAre("t"));
  ASSERT_TRUE(fs_.write_new(dir_ / "u", "made"));
  EXPECT_EQ(read_file(dir_ / "u"), "made");
}

TEST_F(SystemFs, RemoveIfExistsAcceptsMissingFilesAndFolders) {
  EXPECT_TRUE(fs_.remove_file_if_exists(dir_ / "none"));
  EXPECT_TRUE(fs_.remove_file_if_exists(dir_ / "no" / "none"));
  write_file(dir_ / "f", "x");
  EXPECT_TRUE(fs_.remove_file_if_exists(dir_ / "f"));
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  EXPECT_EQ(fs_.remove_file(dir_ / "f").error().kind, FsErrorKind::Io);
  fs::create_directory(dir_ / "sub");
  // An existing folder is not removed by remove_file_if_exists; only absence counts as success.
  EXPECT_FALSE(fs_.remove_file_if_exists(dir_ / "sub"));
}

TEST_F(SystemFs, ReadToStringReportsBadUtf8) {
  write_file(dir_ / "a", "\xC3\x28");
  write_file(dir_ / "b", "\xE2\x82");
  write_file(dir_ / "c", "fine \xC3\xA9");
  EXPECT_EQ(format_fs_error(fs_.read_to_string(dir_ / "a").error()),
            "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(format_fs_error(fs_.read_to_string(dir_ / "b").error()),
            "incomplete utf-8 byte sequence from index 0");
  // The error carries the raw bytes it rejected, while read below returns them unchecked.
  EXPECT_EQ(fs_.read_to_string(dir_ / "a").error().bytes, "\xC3\x28");
  EXPECT_EQ(fs_.read_to_string(dir_ / "c").value(), "fine \xC3\xA9");
  EXPECT_EQ(fs_.read(dir_ / "a").value(), "\xC3\x28");
  EXPECT_EQ(fs_.read(dir_ / "none").error().kind, FsErrorKind::Io);
}

TEST_F(SystemFs, ModifiedCreateDirAllAndName) {
  write_file(dir_ / "f", "x");
  auto when = fs_.modified(dir_ / "f");
  ASSERT_TRUE(when);
  auto age = std::chrono::system_clock::now() - *when;
  // Compared through abs against five minutes, to tolerate differences between the file-system
  // clock and the system clock.
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
  EXPECT_EQ(fs_.modified(dir_ / "none").error().kind, FsErrorKind::Io);
  ASSERT_TRUE(fs_.create_dir_all(dir_ / "x" / "y" / "z"));
  ASSERT_TRUE(fs_.create_dir_all(dir_ / "x" / "y" / "z"));
  // A file in the way of a parent makes create_dir_all fail.
  EXPECT_FALSE(fs_.create_dir_all(dir_ / "f" / "below"));
  EXPECT_EQ(fs_.app_dir_name(), "Corvane");
}

TEST_F(SystemFs, WithExePathOverridesTheExecutableAndCarriesTheConfigFolder) {
  auto real_exe = fs_.current_exe();
  ASSERT_TRUE(real_exe);
  EXPECT_EQ(real_exe->filename(), "base_mock_fs_test");

  auto with_exe = fs_.with_exe_path("/opt/x/program");
  EXPECT_EQ(with_exe->current_exe().value(), fs::path("/opt/x/program"));

  // With no executable override the real executable is answered, and the config override survives
  // with_exe_path.
  FileSystemWithOverrides both(std::nullopt, dir_ / "cfg");
  EXPECT_EQ(both.current_exe().value(), *real_exe);
  EXPECT_EQ(both.config_dir().value(), dir_ / "cfg");
  auto derived = both.with_exe_path("/opt/y/program");
  EXPECT_EQ(derived->current_exe().value(), fs::path("/opt/y/program"));
  EXPECT_EQ(derived->config_dir().value(), dir_ / "cfg");
  // Other operations reach the disk.
  ASSERT_TRUE(derived->write(dir_ / "w", "via overrides", true));
  EXPECT_EQ(read_file(dir_ / "w"), "via overrides");
}

}  // namespace
}  // namespace mock_fs

/*
 * Checks both renderings of FsError. A table pairs at least one error of every kind with its
 * expected display text, and spot checks pin the debug form for a payload-free kind, an escaped
 * message, and Io and AtomicWrites errors carrying OS codes.
 */
#include "base/mock_fs/fs_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/utf8.h"

namespace mock_fs {
namespace {

TEST(FsError, DisplaysItsKindsTexts) {
  // FsError has no factory for these kinds, so the fields that display reads are filled in after
  // of().
  FsError unexpected = FsError::of(FsErrorKind::UnexpectedExeDir);
  unexpected.text = "Plat";
  unexpected.found = "Other";
  unexpected.full_path = "/Root/Ver/Other/program";
  FsError mocked = FsError::of(FsErrorKind::MockedFileNotPresent);
  mocked.path = "/a/b";

  // Each UTF-8 case takes its error from validate_utf8 on the same bytes, so these texts also pin
  // how the validator reports positions and lengths.
  const std::pair<FsError, std::string> cases[] = {
      {FsError::from_io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "No such file or directory"},
      {FsError::invalid_utf8("\xC3\x28", *text::validate_utf8("\xC3\x28")),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {FsError::invalid_utf8("\xE2\x82", *text::validate_utf8("\xE2\x82")),
       "incomplete utf-8 byte sequence from index 0"},
      {FsError::atomic(AtomicWriteStage::Content,
                       IoError{std::make_error_code(std::errc::no_space_on_device), {}}),
       "No space left on device"},
      {FsError::atomic(AtomicWriteStage::Machinery,
                       IoError{std::make_error_code(std::errc::file_exists),
                               "too many temporary directories already exist"}),
       "too many temporary directories already exist"},
      {FsError::msg("some text"), "some text"},
      {unexpected,
       "expected a directory named Plat but found a directory named Other (full path: "
       "/Root/Ver/Other/program)"},
      {FsError::of(FsErrorKind::NoParent), "could not get parent directory"},
      {FsError::of(FsErrorKind::NoConfigDir), "NoConfigDir"},
      {FsError::of(FsErrorKind::NoDataDir), "NoDataDir"},
      {FsError::of(FsErrorKind::NoHomeDir), "NoHomeDir"},
      {mocked, "file does not exist: /a/b"},
      {FsError::of(FsErrorKind::NoMockedModificationTime), "NoMockedModificationTime"},
      {FsError::of(FsErrorKind::AtomicWritesNotAllowed),
       "Cannot make atomic writes after the application signaled exit"},
  };
  // EXPECT_EQ rather than an assertion, so every mismatching case is reported in one run.
  for (const auto& [error, text] : cases) EXPECT_EQ(format_fs_error(error), text);
}

TEST(FsError, DebugFormNamesTheKindWithItsPayload) {
  EXPECT_EQ(FsError::of(FsErrorKind::NoParent).debug(),
            "Error(NoParent, State { backtrace: None })");
  // The expected text shows debug_quoted wrapping the message in quotes and escaping its inner
  // quotes with backslashes.
  EXPECT_EQ(FsError::msg("a \"b\"").debug(),
            "Error(Msg(\"a \\\"b\\\"\"), State { backtrace: None })");
  // Only the prefix is matched, so the closing state part is left out of this check.
  EXPECT_THAT(FsError::from_io(std::error_code(13, std::system_category())).debug(),
              ::testing::StartsWith("Error(Io(Os { code: 13, message: \"Permission denied\" })"));
  // The match stops after the code number, pinning the WriteContent stage name while leaving the
  // message for code 28 unchecked.
  EXPECT_THAT(FsError::atomic(AtomicWriteStage::Content,
                              IoError{std::error_code(28, std::system_category()), {}})
                  .debug(),
              ::testing::StartsWith("Error(AtomicWrites(WriteContent(Os { code: 28"));
}

}  // namespace
}  // namespace mock_fs

#include "base/mock_fs/fs_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mock_fs/utf8.h"

namespace mock_fs {
namespace {

TEST(Utf8, FindsTheFirstBadSequenceWithItsLength) {
  struct Case {
    std::string bytes;
    bool valid;
    size_t valid_up_to;
    std::optional<size_t> error_len;
  };
  const Case cases[] = {
      {"", true, 0, {}},
      {"plain ascii", true, 0, {}},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 0, {}},
      {"\xC3\x28", false, 0, 1},
      {"\xE2\x82", false, 0, std::nullopt},
      {"ab\xE2\x82\x28", false, 2, 2},
      {"\xF0\x9F\x98\x28", false, 0, 3},
      {"\xF0\x9F", false, 0, std::nullopt},
      {"\x80", false, 0, 1},
      {"\xC0\xAF", false, 0, 1},
      {"\xED\xA0\x80", false, 0, 1},  // a surrogate
      {"\xE0\x80\x80", false, 0, 1},  // overlong
      {"\xF4\x90\x80\x80", false, 0, 1},
      {"\xFF", false, 0, 1},
  };
  for (const auto& c : cases) {
    auto error = validate_utf8(c.bytes);
    EXPECT_EQ(!error.has_value(), c.valid) << c.bytes;
    if (error) {
      EXPECT_EQ(error->valid_up_to, c.valid_up_to) << c.bytes;
      EXPECT_EQ(error->error_len, c.error_len) << c.bytes;
    }
  }
  EXPECT_EQ(to_utf8_lossy("a\xC3\x28z\xE2\x82"), "a\xEF\xBF\xBD(z\xEF\xBF\xBD");
}

TEST(FsError, DisplaysItsKindsTexts) {
  FsError unexpected = FsError::of(FsErrorKind::UnexpectedExeDir);
  unexpected.text = "Plat";
  unexpected.found = "Other";
  unexpected.full_path = "/Root/Ver/Other/program";
  FsError mocked = FsError::of(FsErrorKind::MockedFileNotPresent);
  mocked.path = "/a/b";

  const std::pair<FsError, std::string> cases[] = {
      {FsError::from_io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "No such file or directory"},
      {FsError::invalid_utf8("\xC3\x28", *validate_utf8("\xC3\x28")),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {FsError::invalid_utf8("\xE2\x82", *validate_utf8("\xE2\x82")),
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
  for (const auto& [error, text] : cases) EXPECT_EQ(format_fs_error(error), text);
}

TEST(FsError, DebugFormNamesTheKindWithItsPayload) {
  EXPECT_EQ(FsError::of(FsErrorKind::NoParent).debug(),
            "Error(NoParent, State { backtrace: None })");
  EXPECT_EQ(FsError::msg("a \"b\"").debug(),
            "Error(Msg(\"a \\\"b\\\"\"), State { backtrace: None })");
  EXPECT_THAT(FsError::from_io(std::error_code(13, std::system_category())).debug(),
              ::testing::StartsWith("Error(Io(Os { code: 13, message: \"Permission denied\" })"));
  EXPECT_THAT(FsError::atomic(AtomicWriteStage::Content,
                              IoError{std::error_code(28, std::system_category()), {}})
                  .debug(),
              ::testing::StartsWith("Error(AtomicWrites(WriteContent(Os { code: 28"));
}

}  // namespace
}  // namespace mock_fs

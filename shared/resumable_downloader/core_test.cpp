/*
 * Unit tests for the header parsers and the address check in core, plus one test of the download
 * sink's log lines. Each parser test first checks accepted texts against their numbers, then loops
 * over texts that must be refused and prints the refused text when one gets through. The sink test
 * drives on_response with do-nothing file and progress objects and reads the captured log.
 */
#include "shared/resumable_downloader/core.h"

#include <gtest/gtest.h>

#include "base/test_support/captured_log.h"
#include "shared/resumable_downloader/resumable_download.h"

namespace resumable_downloader::core {
namespace {

// The largest accepted value is the 64-bit maximum. One more than that is refused, and so are a
// hex form, a bare or doubled plus, a minus, a trailing letter and a leading space.
TEST(ContentLength, DecimalWithOptionalPlusOnly) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("+12"), 12u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615u);
  for (std::string_view bad : {"", "+", "-1", "1x", " 1", "18446744073709551616", "0x10", "++1"}) {
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  }
}

// The last byte must lie inside the whole length, so "0-19/19" is refused because a 19-byte file
// has no byte 19. A "*" whole length parses with full_length left empty.
TEST(ContentRange, StartEndAndWholeLength) {
  auto range = parse_content_range("bytes 100-199/200");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 100u);
  EXPECT_EQ(range->last, 199u);
  EXPECT_EQ(range->full_length, 200u);
  EXPECT_EQ(parse_content_range("bytes 0-9/*")->full_length, std::nullopt);
  for (std::string_view bad : {"bytes 10-9/20", "bytes 0-19/19", "bytes */20", "items 0-1/2",
                               "bytes +1-2/3", "bytes 1-2", "bytes -1-2/3"}) {
    EXPECT_FALSE(parse_content_range(bad)) << bad;
  }
}

TEST(UnsatisfiedRange, OnlyTheStarFormWithAWholeLength) {
  EXPECT_EQ(parse_unsatisfied_range("bytes */200"), 200u);
  EXPECT_EQ(parse_unsatisfied_range("bytes */0"), 0u);
  for (std::string_view bad :
       {"bytes */*", "bytes */", "bytes */+5", "bytes */-5", "bytes 0-9/200", "items */5", ""}) {
    EXPECT_FALSE(parse_unsatisfied_range(bad)) << bad;
  }
}

// The store's Content-Type: a plain one reads as sent and a missing one as
// nothing; anything else reaches the log escaped, quoted and cut short, so
// line breaks and terminal sequences from the network cannot forge lines.
TEST(DownloadSink, TheTypeLineKeepsPlainTypesAndEscapesTheRest) {
  // A file and a progress reporter whose every call succeeds and does nothing, so that only the
  // logging done by on_response is observed.
  struct NoFile final : resumable_download::OutputFile {
    std::expected<void, std::string> write(std::span<const char>) override { return {}; }
    std::expected<void, std::string> truncate() override { return {}; }
    std::expected<void, std::string> sync_and_close() override { return {}; }
  };
  struct NoProgress final : resumable_download::ProgressReporter {
    std::expected<void, std::string> progress(std::uint64_t) override { return {}; }
    void restarted() override {}
  } progress;
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string line_start;
    bool whole_line;  // line_start is the whole line
  };
  // The third case carries an escape byte, CR/LF and a quote, followed by 5000 x's. Only its start
  // is compared, and the whole line must stay under 600 characters.
  const Case cases[] = {
      {"plain", "application/octet-stream", "Type: application/octet-stream", true},
      {"missing", std::nullopt, "Type: ", true},
      {"escape-laden", "text/plain\x1b[2J\r\nINFO forged line\n\"" + std::string(5000, 'x'),
       "Type: \"text/plain\\u{1b}[2J\\r\\nINFO forged line\\n\\\"xxx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resumable_download::DownloadSink sink("/models/m.partial", std::make_unique<NoFile>(),
                                          progress);
    http_requests::ResponseHead head;
    head.status = 200;
    if (c.type) head.headers.add("Content-Type", *c.type);
    test_support::CapturedLog log;
    sink.on_response(head);
    // on_response logs exactly two info lines: the type line first, then the save path.
    auto lines = log.messages(logging::Level::Info, resumable_download::kTarget);
    ASSERT_EQ(lines.size(), 2u);
    const std::string& type = lines[0];
    if (c.whole_line) {
      EXPECT_EQ(type, c.line_start);
    } else {
      EXPECT_TRUE(type.starts_with(c.line_start)) << type;
      EXPECT_LT(type.size(), 600u);
    }
    // No byte below 0x20 may survive in the type line, which rules out raw CR, LF and ESC.
    for (char ch : type) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << type;
    EXPECT_EQ(lines[1], "Saving to: /models/m.partial");
  }
}

TEST(HTTPDownload, OnlyAbsoluteHttpAddresses) {
  EXPECT_EQ(HTTPDownload::create("https://store.example/m?x=1", {}).value().url(),
            "https://store.example/m?x=1");
  EXPECT_TRUE(HTTPDownload::create("HTTP://127.0.0.1:8/m", {}));
  for (std::string_view bad :
       {"file:///etc/passwd", "ftp://h/m", "gopher://h/", "relative/path", ""}) {
    EXPECT_FALSE(HTTPDownload::create(bad, {})) << bad;
  }
}

}  // namespace
}  // namespace resumable_downloader::core

#include "shared/resumable_downloader/core.h"

#include <gtest/gtest.h>

#include "base/test_support/captured_log.h"
#include "shared/resumable_downloader/resumable_download.h"

namespace resumable_downloader::core {
namespace {

TEST(ContentLength, DecimalWithOptionalPlusOnly) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("+12"), 12u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615u);
  for (std::string_view bad : {"", "+", "-1", "1x", " 1", "18446744073709551616", "0x10", "++1"}) {
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  }
}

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

// The store's Content-Type reaches the log escaped, quoted and cut short:
// line breaks and terminal sequences from the network cannot forge lines.
TEST(DownloadSink, AnEscapeLadenContentTypeMakesOneShortEscapedLine) {
  struct NoFile final : resumable_download::OutputFile {
    std::expected<void, std::string> write(std::span<const char>) override { return {}; }
    std::expected<void, std::string> truncate() override { return {}; }
    std::expected<void, std::string> sync_and_close() override { return {}; }
  };
  struct NoProgress final : resumable_download::ProgressReporter {
    std::expected<void, std::string> progress(std::uint64_t) override { return {}; }
    void restarted() override {}
  } progress;
  resumable_download::DownloadSink sink("/models/m.partial", std::make_unique<NoFile>(), progress);
  http_requests::ResponseHead head;
  head.status = 200;
  head.headers.add("Content-Type",
                   "text/plain\x1b[2J\r\nINFO forged line\n\"" + std::string(5000, 'x'));
  test_support::CapturedLog log;
  sink.on_response(head);
  auto lines = log.messages(logging::Level::Info, resumable_download::kTarget);
  ASSERT_EQ(lines.size(), 2u);
  const std::string& type = lines[0];
  EXPECT_TRUE(type.starts_with("Type: \"text/plain\\u{1b}[2J\\r\\nINFO forged line\\n\\\"xxx"))
      << type;
  EXPECT_LT(type.size(), 600u);
  for (char c : type) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << type;
  EXPECT_EQ(lines[1], "Saving to: /models/m.partial");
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

#include "shared/resumable_downloader/core.h"

#include <gtest/gtest.h>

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

/*
 * Checks the text and debug form of a sample of error kinds, the reason-phrase lookup at table
 * hits and misses, and the property scrambler's output. The scrambler checks cover output length
 * against the Base64 length of the compact JSON, a round trip through the test-only descramble,
 * and a UTF-8 failure reported as a Json error.
 */
#include "shared/analytics/analytics_error.h"

#include <gtest/gtest.h>

#include "base/analytics-event/property_map.h"
#include "shared/analytics/obfuscate.h"
#include "shared/analytics/testing/descramble.h"

namespace analytics {
namespace {

using analytics::testing::descramble;

using analytics_event::Json;
using analytics_event::PropertyMap;

TEST(AnalyticsError, TextsAndDebugForms) {
  struct Case {
    AnalyticsError error;
    std::string text;
    std::string debug_kind;
  };
  // Each case gives a kind, its text and the kind part of its debug form. The Msg case shows
  // quotes escaped only in the debug form; the Http case shows both forms reuse
  // http_requests::Error::text().
  const std::vector<Case> cases = {
      {{AnalyticsError::ErrorSendingAnalytics{503}},
       "Failed to send analytics with status 503 Service Unavailable",
       "ErrorSendingAnalytics { status: 503 }"},
      {{AnalyticsError::ErrorSendingAnalytics{404}},
       "Failed to send analytics with status 404 Not Found",
       "ErrorSendingAnalytics { status: 404 }"},
      {{AnalyticsError::ErrorSendingAnalytics{500}},
       "Failed to send analytics with status 500 Internal Server Error",
       "ErrorSendingAnalytics { status: 500 }"},
      {{AnalyticsError::ErrorSendingAnalytics{599}},
       "Failed to send analytics with status 599 <unknown status code>",
       "ErrorSendingAnalytics { status: 599 }"},
      {{AnalyticsError::SendParametersNotSet{}},
       "default send parameters not set",
       "SendParametersNotSet"},
      {{AnalyticsError::Msg{"said \"no\""}}, "said \"no\"", R"(Msg("said \"no\""))"},
      {{http_requests::Error{http_requests::ErrorKind::Connect, "POST https://h/notify/v1",
                             "refused"}},
       "error sending request POST https://h/notify/v1: refused",
       R"(Http("error sending request POST https://h/notify/v1: refused"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // Every kind sits in the same Error(..., State ...) frame, so only the kind part differs
    // between cases.
    EXPECT_EQ(c.error.debug(),
              "Error(" + c.debug_kind + ", State { next_error: None, backtrace: None })");
  }
}

TEST(AnalyticsError, ReasonPhrases) {
  // Hits at both ends of the table and in between, and misses below it, in a gap (299), just past
  // the end (512) and far beyond.
  const std::vector<std::pair<int, std::string>> cases = {{100, "Continue"},
                                                          {200, "OK"},
                                                          {204, "No Content"},
                                                          {308, "Permanent Redirect"},
                                                          {418, "I'm a teapot"},
                                                          {429, "Too Many Requests"},
                                                          {511, "Network Authentication Required"},
                                                          {0, "<unknown status code>"},
                                                          {299, "<unknown status code>"},
                                                          {512, "<unknown status code>"},
                                                          {1000, "<unknown status code>"}};
  for (const auto& [code, phrase] : cases) EXPECT_EQ(reason_phrase(code), phrase) << code;
}

TEST(ObfuscateProperties, ScramblesTheCompactJsonWithTheKeyAndDecodesBack) {
  for (char c : kScramblerKey) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));

  // Base64 maps each 3 bytes to 4 characters, so 9 bytes give 9 / 3 * 4 = 12 characters with no
  // padding.
  PropertyMap nine;  // {"a":"b"}: 9 bytes, 12 characters, no padding
  nine.insert("a", "b");
  auto scrambled = obfuscate_properties(nine);
  ASSERT_TRUE(scrambled);
  EXPECT_EQ(scrambled->size(), 12u);
  EXPECT_EQ(descramble(*scrambled), R"({"a":"b"})");

  // 10 bytes are three full groups plus one byte: 3 * 4 + 4 = 16 characters, the last group padded
  // with "==".
  PropertyMap ten;  // {"a":"bc"}: 10 bytes, 16 characters ending in "=="
  ten.insert("a", "bc");
  scrambled = obfuscate_properties(ten);
  ASSERT_TRUE(scrambled);
  EXPECT_EQ(scrambled->size(), 16u);
  EXPECT_TRUE(scrambled->ends_with("=="));
  EXPECT_EQ(descramble(*scrambled), R"({"a":"bc"})");

  // Longer than the key: the key repeats; order and nesting survive.
  PropertyMap long_map;
  long_map.insert("zeta", std::string(100, 'x'));
  long_map.insert("alpha", Json{{"nested", {1, 2, 3}}, {"ü", true}});
  scrambled = obfuscate_properties(long_map);
  ASSERT_TRUE(scrambled);
  // Parsing back checks structure and values, including the nested array and the non-ASCII key.
  EXPECT_EQ(Json::parse(descramble(*scrambled)), long_map.to_json());
  // Comparing the exact bytes shows the scrambled form carries the compact dump of to_json, not
  // some other serialization of the same map.
  EXPECT_EQ(descramble(*scrambled), long_map.to_json().dump());
}

TEST(ObfuscateProperties, TextThatIsNotUtf8IsAJsonError) {
  PropertyMap bad;
  // 0xFF and 0xFE never occur in valid UTF-8, so writing the JSON fails and the result is an error
  // of the Json kind rather than a scrambled string.
  bad.insert("a", std::string("\xff\xfe"));
  auto scrambled = obfuscate_properties(bad);
  ASSERT_FALSE(scrambled);
  EXPECT_TRUE(std::holds_alternative<AnalyticsError::Json>(scrambled.error().kind));
}

}  // namespace
}  // namespace analytics

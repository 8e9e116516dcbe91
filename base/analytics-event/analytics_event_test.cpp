/*
 * Tests the event basics: id shape and uniqueness, defaults of a new event, kind names by enum
 * value, property conversion and replacement, the panic on a non-Unicode path, the UTF-8 checker's
 * edge cases, and the exact debug text.
 */
#include "base/analytics-event/analytics_event.h"

#include <gtest/gtest.h>

#include <set>

#include "base/panic/panic.h"
#include "base/test_support/panic_catcher.h"

namespace analytics_event {
namespace {

TEST(AnalyticsEvent, IdsAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  // A thousand ids with 122 random bits each; a repeat would point to a badly seeded or shared
  // generator state.
  for (int i = 0; i < 1000; ++i) {
    AnalyticsEvent event("k");
    const std::string& id = event.id;
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t pos = 0; pos < id.size(); ++pos) {
      // Counting from 1: hyphens at 9, 14, 19 and 24, the version digit at 15.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(id[pos], '-') << id;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[pos])) &&
                    !std::isupper(static_cast<unsigned char>(id[pos])))
            << id;
      }
    }
    // Index 14 is the high nibble of byte 6, which new_event_id sets to 4.
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 is the high nibble of byte 8, whose top bits are 10, so only 8, 9, a or b can
    // appear.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

TEST(AnalyticsEvent, NewEventsStartEmptyAndNotBlocking) {
  AnalyticsEvent event("process-panicked");
  EXPECT_EQ(event.kind, "process-panicked");
  EXPECT_FALSE(event.flush_blocking);
  EXPECT_TRUE(event.properties.empty());
  EXPECT_TRUE(event.obfuscated_properties.empty());
  EXPECT_TRUE(event.context.empty());
}

TEST(AnalyticsEvent, KindNamesByIndex) {
  const char* expected[] = {
      "local-model-download-start",
      "local-model-download-finished",
      "local-model-download-failed",
      "local-model-metadata-download-start",
      "local-model-metadata-download-finished",
      "local-model-metadata-download-failed",
      "local-process-already-running",
      "local-process-failed-to-start",
      "local-process-started",
      "failed-to-get-download-information",
  };
  // Casting 0 to 9 relies on the enumerators' explicit values following the order of `expected`.
  for (int i = 0; i < 10; ++i) {
    auto kind = static_cast<AnalyticsEventKind>(i);
    EXPECT_EQ(kind_name(kind), expected[i]);
    EXPECT_EQ(AnalyticsEvent::from_kind(kind).kind, expected[i]);
  }
}

TEST(AnalyticsEvent, PropertiesConvertToJson) {
  // Each with_property consumes the temporary and returns it. Setting "text" a second time
  // replaces the value in its first slot, so "text" stays first.
  auto event = AnalyticsEvent("k")
                   .with_property("text", std::string("a"))
                   .with_property("literal", "b")
                   .with_property("flag", true)
                   .with_property("count", 42)
                   .with_property("big", std::uint64_t{1} << 40)
                   .with_property("path", std::filesystem::path("/tmp/x y/é.bin"))
                   .with_property("text", "replaced");
  // Json is an ordered JSON type, so the dump keeps insertion order. The value 1 << 40 prints as
  // 1099511627776.
  EXPECT_EQ(event.properties.to_json().dump(),
            R"({"text":"replaced","literal":"b","flag":true,"count":42,"big":1099511627776,)"
            R"("path":"/tmp/x y/é.bin"})");
}

TEST(AnalyticsEvent, APathThatIsNotUnicodePanics) {
  test_support::PanicCatcher panics;
  // Expected to come back false because the panic ends the lambda early; PanicCatcher records the
  // message.
  bool finished = panic_support::run_catching_panics([&] {
    auto event = AnalyticsEvent("k").with_property("path", std::filesystem::path("/tmp/\xff"));
  });
  EXPECT_FALSE(finished);
  ASSERT_EQ(panics.messages().size(), 1u);
  EXPECT_NE(panics.messages()[0].find("not valid Unicode"), std::string::npos);
}

TEST(AnalyticsEvent, Utf8Check) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"a\x80", false},
  };
  // The bytes are streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(AnalyticsEvent, DebugFormListsTheSixFieldsInOrder) {
  auto event = AnalyticsEvent("local-process-started").with_property("model_hash", "abcd1234");
  // The id is overwritten with a fixed value so the expected text does not depend on randomness.
  event.id = "00000000-0000-4000-8000-000000000000";
  event.obfuscated_properties.insert("secret", 1);
  event.context.insert("ctx", Json::array({1, 2}));
  // Map entries are joined with ", " and ": ", but values use compact JSON, so the array prints as
  // [1,2].
  EXPECT_EQ(event.debug(),
            "AnalyticsEvent { id: \"00000000-0000-4000-8000-000000000000\", flush_blocking: "
            "false, kind: \"local-process-started\", properties: {\"model_hash\": "
            "\"abcd1234\"}, obfuscated_properties: {\"secret\": 1}, context: {\"ctx\": [1,2]} }");
}

}  // namespace
}  // namespace analytics_event

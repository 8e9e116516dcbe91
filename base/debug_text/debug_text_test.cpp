/*
 * Checks the escapes of quoted, the None and Some forms of the optional helpers, and RecordWriter
 * with and without fields.
 */
#include "base/debug_text/debug_text.h"

#include <gtest/gtest.h>

namespace debug_text {
namespace {

TEST(DebugText, QuotesAndEscapes) {
  EXPECT_EQ(quoted(""), "\"\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("l1\nl2\r\t"), "\"l1\\nl2\\r\\t\"");
  EXPECT_EQ(quoted(std::string_view("\0\x1b", 2)), "\"\\0\\u{1b}\"");
  EXPECT_EQ(quoted("ünï"), "\"ünï\"");
}

TEST(DebugText, OptionalsAndRecords) {
  EXPECT_EQ(optional_quoted(std::nullopt), "None");
  EXPECT_EQ(optional_quoted(std::string("x")), "Some(\"x\")");
  std::optional<int> five = 5;
  EXPECT_EQ(optional(five, [](int v) { return std::to_string(v); }), "Some(5)");
  EXPECT_EQ(RecordWriter("R").field("a", "1").field("b", "true").finish(), "R { a: 1, b: true }");
  // With no field added, finish returns the name alone, without braces.
  EXPECT_EQ(RecordWriter("Empty").finish(), "Empty");
}

}  // namespace
}  // namespace debug_text

/*
 * Checks the None and Some forms of optionals and the record layout, both with fields and without
 * any.
 */
#include "base/text/debug_record.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(DebugRecord, OptionalsAndRecords) {
  EXPECT_EQ(debug_optional_quoted(std::nullopt), "None");
  EXPECT_EQ(debug_optional_quoted(std::string("x")), "Some(\"x\")");
  std::optional<int> five = 5;
  EXPECT_EQ(debug_optional(five, [](int v) { return std::to_string(v); }), "Some(5)");
  // Each field call returns the same writer, so the fields appear in the order of the calls.
  EXPECT_EQ(RecordWriter("R").field("a", "1").field("b", "true").finish(), "R { a: 1, b: true }");
  EXPECT_EQ(RecordWriter("Empty").finish(), "Empty");
}

}  // namespace
}  // namespace text

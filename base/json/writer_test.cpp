/*
 * Checks the writer's output: exactly which characters are escaped, how malformed UTF-8 is refused
 * by check_writable yet replaced by write_compact, and the pretty layout.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

namespace json {
namespace {

TEST(Writer, EscapesOnlyWhatTheProtocolEscapes) {
  Value v = Value::object();
  // Only characters below 0x20, the quote and the backslash are escaped. 0x7f, non-ASCII
  // characters and "/" are written as they are.
  v["s"] = std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f \xc3\xa9 \xf0\x9f\x98\x80 /");
  v["n"] = {1, -2, 1.5, nullptr, true};
  EXPECT_EQ(write_compact(v),
            "{\"s\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f \xc3\xa9 \xf0\x9f\x98\x80 /\","
            "\"n\":[1,-2,1.5,null,true]}");
}

TEST(Writer, RefusesMalformedUtf8AndStillNeverThrows) {
  Value good = {{"k", "\xc3\xa9"}};
  EXPECT_TRUE(check_writable(good));
  // A lone UTF-8 lead byte is nested in an array inside an object. The check_writable walk must
  // reach it, and write_compact then writes U+FFFD in its place.
  Value bad_string = {{"k", {"ok", std::string("\xc3")}}};
  ASSERT_FALSE(check_writable(bad_string));
  EXPECT_EQ(check_writable(bad_string).error().text(), "string is not valid UTF-8");
  Value bad_key = Value::object();
  bad_key[std::string("\xff")] = 1;
  EXPECT_FALSE(check_writable(bad_key));
  EXPECT_EQ(write_compact(bad_string), "{\"k\":[\"ok\",\"\xef\xbf\xbd\"]}");
}

TEST(Writer, PrettyFormUsesTwoSpaces) {
  Value v = Value::object();
  v["a"] = Value::object();
  v["b"] = {1};
  // An empty object stays "{}" on one line, while an array puts each element on its own line.
  EXPECT_EQ(write_pretty(v), "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}");
}

}  // namespace
}  // namespace json

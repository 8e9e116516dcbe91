#include "base/text/debug_quoted.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"/a/b c", "\"/a/b c\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\0\\u{1}\\u{1f}\\u{7f}\""},
      {"it's \xC3\xA9", "\"it's \xC3\xA9\""},
      // The C1 controls are escaped; the no-break space after them is not.
      {"\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0", "\"\\u{80}\\u{85}\\u{9f}\xC2\xA0\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out) << in;
}

TEST(DebugQuoted, CharactersUseSingleQuotes) {
  EXPECT_EQ(debug_quoted_char(U'x'), "'x'");
  EXPECT_EQ(debug_quoted_char(U'\''), "'\\''");
  EXPECT_EQ(debug_quoted_char(U'"'), "'\"'");
  EXPECT_EQ(debug_quoted_char(U'\\'), "'\\\\'");
  EXPECT_EQ(debug_quoted_char(U'\n'), "'\\n'");
  EXPECT_EQ(debug_quoted_char(U'\x01'), "'\\u{1}'");
  EXPECT_EQ(debug_quoted_char(U'\u0085'), "'\\u{85}'");
  EXPECT_EQ(debug_quoted_char(U'\U0001F600'), "'\xF0\x9F\x98\x80'");
}

}  // namespace
}  // namespace text

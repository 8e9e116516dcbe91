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

TEST(QuoteOutside, EscapesControlsAndCutsLongTextsAtACharacterBoundary) {
  // A line feed cannot start a forged log line.
  EXPECT_EQ(quote_outside("a\nb`c", '`'), "`a\\nb\\`c`");
  EXPECT_EQ(quote_outside(std::string(256, 'k'), '`'), "`" + std::string(256, 'k') + "`");
  EXPECT_EQ(quote_outside(std::string(8u << 20, 'k'), '`'),
            "`" + std::string(256, 'k') + "`... (8388608 bytes)");
  // The cut never splits a character: one that straddles the limit is left out.
  const std::string accented = std::string(255, 'e') + "\xC3\xA9" + "tail";
  EXPECT_EQ(quote_outside(accented), "\"" + std::string(255, 'e') + "\"... (261 bytes)");
  // Escapes may lengthen the cut text, never the part of the input it shows.
  EXPECT_EQ(quote_outside(std::string(300, '\n')).size(), 2 + 2 * 256 + 15);
}

TEST(QuoteOutsideIfNeeded, PlainTextsStayAsTheyAreAndTheRestIsQuoted) {
  const std::string limit_long(256, 'k');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"application/octet-stream", "application/octet-stream"},
      {"text/plain; charset=\"utf-8\" ~", "text/plain; charset=\"utf-8\" ~"},
      {limit_long, limit_long},
      // One byte past the limit, a control, DEL or any byte past ASCII: quoted
      // exactly as quote_outside does it.
      {limit_long + "k", "\"" + limit_long + "\"... (257 bytes)"},
      {"text/plain\r\nINFO forged", "\"text/plain\\r\\nINFO forged\""},
      {"a\tb", "\"a\\tb\""},
      {"a\x7f", "\"a\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", "\"\xFF\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(quote_outside_if_needed(in), out) << in;
    if (in != out) {
      EXPECT_EQ(quote_outside_if_needed(in), quote_outside(in)) << in;
    }
  }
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

TEST(CutOutside, KeepsShortTextsAsTheyAreAndCutsLongOnesAsQuoteOutsideDoes) {
  EXPECT_EQ(cut_outside("a\nb\"c"), "a\nb\"c");
  EXPECT_EQ(cut_outside(std::string(256, 'k')), std::string(256, 'k'));
  EXPECT_EQ(cut_outside(std::string(15'000'000, 'k')),
            std::string(256, 'k') + "... (15000000 bytes)");
  const std::string accented = std::string(255, 'e') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cut_outside(accented), std::string(255, 'e') + "... (261 bytes)");
  EXPECT_EQ(cut_outside("abcdef", 3), "abc... (6 bytes)");
}

}  // namespace
}  // namespace text

#include "base/text/debug_quoted.h"

#include <gtest/gtest.h>

#include "base/text/utf8.h"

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
      // Bytes of no well-formed character are escaped one by one, so that the
      // form stays valid UTF-8: a cut character, a lone continuation byte, a
      // byte that UTF-8 never uses, an overlong form and a UTF-16 surrogate.
      {"x\xE2\x82", "\"x\\x{e2}\\x{82}\""},
      {"\x80z", "\"\\x{80}z\""},
      {"\xFF\xC0\xAF", "\"\\x{ff}\\x{c0}\\x{af}\""},
      {"\xED\xA0\x80", "\"\\x{ed}\\x{a0}\\x{80}\""},
      {"\xE2\x82\xAC\xE2\x82", "\"\xE2\x82\xAC\\x{e2}\\x{82}\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(debug_quoted(in), out) << in;
    EXPECT_TRUE(is_valid_utf8(debug_quoted(in))) << in;
  }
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
  // Bytes of no character count one each: the cut keeps 256 of them.
  const std::string stray(300, '\x80');
  std::string escaped_stray;
  for (int i = 0; i < 256; ++i) escaped_stray += "\\x{80}";
  EXPECT_EQ(quote_outside(stray), "\"" + escaped_stray + "\"... (300 bytes)");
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
      {"\xFF", "\"\\x{ff}\""},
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
  EXPECT_EQ(cut_outside("a/b \"c\" \\d \xE2\x82\xAC"), "a/b \"c\" \\d \xE2\x82\xAC");
  EXPECT_EQ(cut_outside(std::string(256, 'k')), std::string(256, 'k'));
  EXPECT_EQ(cut_outside(std::string(15'000'000, 'k')),
            std::string(256, 'k') + "... (15000000 bytes)");
  const std::string accented = std::string(255, 'e') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cut_outside(accented), std::string(255, 'e') + "... (261 bytes)");
  EXPECT_EQ(cut_outside("abcdef", 3), "abc... (6 bytes)");
}

// What a server sends may hold controls and malformed bytes: the cut form
// escapes them as the debug form does, so that it cannot break a log line or
// make a reply unwritable; backslashes and quotation marks stay as sent.
TEST(CutOutside, EscapesControlsAndMalformedBytes) {
  const std::string address = "http://127.0.0.1:1/" + std::string(186, 'x') +
                              "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82";
  const std::pair<std::string, std::string> cases[] = {
      {"a\nINFO forged\r\t", "a\\nINFO forged\\r\\t"},
      {std::string("\0\x01\x7f", 3), "\\0\\u{1}\\u{7f}"},
      {"next\xC2\x85line", "next\\u{85}line"},
      {"\xFF", "\\x{ff}"},
      // 219 bytes, within the limit, ending inside a character.
      {address, address.substr(0, 217) + "\\x{e2}\\x{82}"},
      // Past the limit the cut comes first, then the escapes.
      {std::string(255, 'e') + "\n" + std::string(9, 'e'),
       std::string(255, 'e') + "\\n... (265 bytes)"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(cut_outside(in), out) << in;
    EXPECT_TRUE(is_valid_utf8(cut_outside(in))) << in;
  }
}

TEST(EscapeMalformed, MakesALineValidAndKeepsOurOwnControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain line", "plain line"},
      // Newlines, tabs and colours are our lines' own.
      {"\nbanner\n\tindented \x1b[32mgreen\x1b[0m", "\nbanner\n\tindented \x1b[32mgreen\x1b[0m"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"type text/x\xE2\x82", "type text/x\\x{e2}\\x{82}"},
      {"\xC2\x85 forged", "\\u{85} forged"},
      {"\xFF\xFE", "\\x{ff}\\x{fe}"},
      // Already escaped text passes unchanged.
      {"a\\x{e2}b", "a\\x{e2}b"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escape_malformed(in), out) << in;
    EXPECT_TRUE(is_valid_utf8(escape_malformed(in))) << in;
  }
}

}  // namespace
}  // namespace text

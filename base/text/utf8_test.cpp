/*
 * Tests the offset and bad length that validation reports, lossy replacement, agreement between
 * utf8_sequence_length and is_valid_utf8, the error texts, and a round trip from append_utf8
 * through decode_utf8 at every width boundary.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(Utf8, FindsTheFirstBadSequenceWithItsLength) {
  struct Case {
    std::string bytes;
    bool valid;
    size_t valid_up_to;
    std::optional<size_t> error_len;
  };
  // For "ab\xE2\x82\x28", the two ASCII bytes are valid, and the lead plus its one correct
  // continuation form a bad part of 2.
  const Case cases[] = {
      {"", true, 0, {}},
      {"plain ascii", true, 0, {}},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 0, {}},
      {"\xC3\x28", false, 0, 1},
      {"\xE2\x82", false, 0, std::nullopt},
      {"ab\xE2\x82\x28", false, 2, 2},
      {"\xF0\x9F\x98\x28", false, 0, 3},
      {"\xF0\x9F", false, 0, std::nullopt},
      {"\x80", false, 0, 1},
      {"\xC0\xAF", false, 0, 1},
      {"\xED\xA0\x80", false, 0, 1},  // a surrogate
      {"\xE0\x80\x80", false, 0, 1},  // overlong
      {"\xF4\x90\x80\x80", false, 0, 1},
      {"\xFF", false, 0, 1},
  };
  for (const auto& c : cases) {
    auto error = validate_utf8(c.bytes);
    EXPECT_EQ(!error.has_value(), c.valid) << c.bytes;
    if (error) {
      EXPECT_EQ(error->valid_up_to, c.valid_up_to) << c.bytes;
      EXPECT_EQ(error->error_len, c.error_len) << c.bytes;
    }
  }
  // The broken pair becomes one U+FFFD and its "(" stays; the cut sequence at the end is
  // incomplete, so one U+FFFD covers both of its bytes.
  EXPECT_EQ(to_utf8_lossy("a\xC3\x28z\xE2\x82"), "a\xEF\xBF\xBD(z\xEF\xBF\xBD");
}

TEST(Utf8, SequenceLengthsAgreeWithValidation) {
  const std::string samples[] = {
      "a",        "\xC3\xA9",     "\xE2\x82\xAC",     "\xF0\x9F\x98\x80", "\xC3\x28",
      "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80",     "\xC0\xAF",
      "\xFF",     "\x80"};
  for (const auto& s : samples) {
    // Each sample is one sequence or one bad part, so its length from offset 0 equals its size
    // only when it is valid.
    EXPECT_EQ(utf8_sequence_length(s, 0) == s.size(), is_valid_utf8(s)) << s;
  }
  // The eight-byte skip over ASCII must still see a bad byte at any offset.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'x');
    text[at] = '\xFF';
    auto error = validate_utf8(text);
    ASSERT_TRUE(error) << at;
    // The error must name the bad byte itself, not the start of the eight-byte chunk that holds
    // it.
    EXPECT_EQ(error->valid_up_to, at);
  }
}

TEST(Utf8, DescribesTheErrorAsTheLogsShowIt) {
  EXPECT_EQ(describe(*validate_utf8("ab\xE2\x82\x28")),
            "invalid utf-8 sequence of 2 bytes from index 2");
  EXPECT_EQ(describe(*validate_utf8("\xF0\x9F")), "incomplete utf-8 byte sequence from index 0");
}

TEST(Utf8, AppendsEveryWidth) {
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, DecodesWhatItAppends) {
  // The samples sit on each side of every width boundary, up to U+10FFFF.
  const char32_t samples[] = {U'\0',     U'a',      U'\u007f',     U'\u0080',    U'\u07ff',
                              U'\u0800', U'\uffff', U'\U00010000', U'\U0010FFFF'};
  std::string out;
  for (char32_t c : samples) append_utf8(out, c);
  std::size_t pos = 0;
  for (char32_t c : samples) {
    const std::size_t at = pos;
    EXPECT_EQ(decode_utf8(out, pos), c);
    // pos moves by exactly the width that the lead byte announces, so the samples decode back to
    // back.
    EXPECT_EQ(pos - at, utf8_length_from_lead(static_cast<unsigned char>(out[at])));
  }
  EXPECT_EQ(pos, out.size());
}

}  // namespace
}  // namespace text

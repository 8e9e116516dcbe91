/*
 * Checks gpt_encode and gpt_encode_ordinary: the layout pre-pass with its newline, indent and
 * dedent ids, white-space collapsing, where the last word starts, the word cache, refusal of
 * non-UTF-8 text, and BPE merging on tiny made-up vocabularies. Expected ids are spelt from plain
 * encodings made by a second encoder instance, so the cache of the instance under test never
 * shapes the expectations.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <variant>

#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel/test_util.h"

namespace orvel {
namespace {

using test_util::plain;
using Ids = std::vector<TokenId>;

// Expected ids spelt as a mix of plain-encoded texts and literal ids.
using Part = std::variant<std::string, TokenId>;
// Text parts are plain-encoded one at a time and concatenated, in order, with the literal ids.
Ids spell(GptEncoder& encoder, std::initializer_list<Part> parts) {
  Ids ids;
  for (const Part& part : parts) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      Ids word = plain(encoder, *text);
      ids.insert(ids.end(), word.begin(), word.end());
    } else {
      ids.push_back(std::get<TokenId>(part));
    }
  }
  return ids;
}

constexpr TokenId NL = kNewlineId, IN = kIndentId, DE = kDedentId;

class GptEncode : public ::testing::Test {
 protected:
  // On failure this records a test failure and returns no ids, so the comparison that follows
  // fails too.
  Ids encode(std::string_view text) {
    auto encoded = gpt_encode(encoder_, text);
    EXPECT_TRUE(encoded.has_value()) << text;
    return encoded ? encoded->ids : Ids{};
  }
  Ids spell(std::initializer_list<Part> parts) { return orvel::spell(reference_, parts); }

  GptEncoder encoder_ = shared_gpt_encoder();
  // A separate instance, so entries planted in or added to encoder_'s cache cannot change the
  // expected ids.
  GptEncoder reference_ = shared_gpt_encoder();
};

TEST_F(GptEncode, LayoutPrePassEdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    Ids ids;
  };
  // A CR is skipped before the previous-character flag is updated, so in "x \r y" the space after
  // the CR still follows a blank and is dropped. NBSP counts as white space for that flag but not
  // as indentation, so it stays as text and ends a line start, as \f does at offset 0, which gives
  // DE.
  const std::string sp4 = "    ", sp8 = "        ";
  // Levels form a stack starting at 0. With [0, 4, 8], a line at 2 pops 8 and 4 (DE DE) and pushes
  // 2 (IN), while a line at 6 pops 8 and pushes 6. A tab counts 4, so "  \t" and six spaces are
  // both 6. A line of only indentation gives NL without a level step. The first line is not at a
  // line start, so its blanks collapse to the first one, like any run inside a line.
  const Case cases[] = {
      {"empty", "", {}},
      {"only CRs", "\r\r\r", {}},
      {"one LF", "\n", {NL}},
      {"one level", "a\n  b", spell({"a", NL, IN, "b"})},
      {"one level and back", "a\n  b\nc", spell({"a", NL, IN, "b", NL, DE, "c"})},
      {"two levels, then between them", "x\n" + sp4 + "a\n" + sp8 + "b\n  c",
       spell({"x", NL, IN, "a", NL, IN, "b", NL, DE, DE, IN, "c"})},
      {"landing between stacked levels", "a\n" + sp4 + "b\n" + sp8 + "c\n      d",
       spell({"a", NL, IN, "b", NL, IN, "c", NL, DE, IN, "d"})},
      {"a tab is four spaces", "x\n\ta\n" + sp4 + "b", spell({"x", NL, IN, "a", NL, "b"})},
      {"tabs count four wherever they stand", "x\n  \ta\n" + std::string(6, ' ') + "b",
       spell({"x", NL, IN, "a", NL, "b"})},
      {"blank line keeps the level", "x\n  a\n \t \n\n  b",
       spell({"x", NL, IN, "a", NL, NL, NL, "b"})},
      {"first line indentation is text", sp4 + "a", spell({" a"})},
      {"first line tabs collapse to the first", "\t\ta", spell({"\ta"})},
      {"ends after indentation", "a\n  ", spell({"a", NL, IN})},
      {"ends after a line feed", "x\n  a\n", spell({"x", NL, IN, "a", NL, DE})},
      {"ends inside a line: no closing levels", "x\n  a", spell({"x", NL, IN, "a"})},
      {"CR LF is LF", "x\r\n  a\r\n", spell({"x", NL, IN, "a", NL, DE})},
      {"CR does not count as the previous character", "x \r y", spell({"x y"})},
      {"runs inside a line collapse", "x  =  1", spell({"x = 1"})},
      {"a tab after a blank goes", "a \t\tb\tc", spell({"a b\tc"})},
      {"a blank after NBSP goes, the NBSP stays", "a\u00a0 b", spell({"a\u00a0b"})},
      {"other white space at a line start is text", "x\n  \u00a0  y\n\fz",
       spell({"x", NL, IN, "\u00a0y", NL, DE, "\fz"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.text), c.ids);
  }
}

// The white-space match SP NBSP stops before the end of the text and holds two characters, so
// word_end cuts it before the NBSP.
TEST_F(GptEncode, AWhitespaceRunLeavesItsLastCharacterToTheNextWord) {
  // a SP NBSP b: the words are a, SP, NBSP and b.
  Ids ids = encode("a \u00a0b");
  EXPECT_EQ(ids, spell({"a", " ", "\u00a0", "b"}));
  // The rule matches plain GPT-2, which gives two spaces before a word as SP + (SP word).
  EXPECT_EQ(plain(reference_, "a  b"), spell({"a", " ", " b"}));
  // A run at the very end stays whole.
  EXPECT_EQ(plain(reference_, "a\u00a0\u00a0"), spell({"a", "\u00a0\u00a0"}));
  // A run of one character is not cut.
  EXPECT_EQ(plain(reference_, "a\u00a0b"), spell({"a", "\u00a0", "b"}));
}

TEST_F(GptEncode, LastWordStart) {
  struct Case {
    std::string text;
    size_t last_word_start;
  };
  // last_word_start is set only when a word begins, not when layout ids are pushed. For "x\n  foo
  // bar\n" it points after x, NL, IN and foo, where " bar" begins, and the trailing NL and DE
  // follow it.
  const Case cases[] = {
      {"", 0},
      {"\n\n", 0},
      {"foo", 0},
      {"foo bar", plain(reference_, "foo").size()},
      {"foo\n", 0},  // the 198 lies in the tail
      {"x\n  foo bar\n", plain(reference_, "x").size() + 2 + plain(reference_, "foo").size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto encoded = gpt_encode(encoder_, c.text);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->last_word_start, c.last_word_start);
  }
}

TEST_F(GptEncode, TheEndOfTextMarkerIsOrdinaryText) {
  // The marker gets no special handling: it is split like any other text, and its own id never
  // appears.
  Ids ids = encode("<|endoftext|>");
  EXPECT_EQ(ids, spell({"<|", "endoftext", "|>"}));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 50'256u), 0);
}

TEST_F(GptEncode, TheCacheAnswersRepeatedWords) {
  const std::string text = "hello world, hello\n  world";
  Ids first = encode(text);
  // Words carry their leading space, as " world" and " hello" show.
  for (const char* word : {"hello", " world", ",", " hello"})
    EXPECT_TRUE(encoder_.word_cache.contains(word)) << word;
  size_t entries = encoder_.word_cache.size();
  // The repeat adds no entries, and the ids answered from the cache equal the first ones.
  EXPECT_EQ(encode(text), first);
  EXPECT_EQ(encoder_.word_cache.size(), entries);

  // The cache is looked up before BPE: a planted entry wins.
  Ids planted = {4242};
  encoder_.word_cache.insert("zebra", planted);
  EXPECT_EQ(encode("zebra"), planted);
}

TEST_F(GptEncode, InputThatIsNotUtf8IsRefused) {
  // Each input is refused at the UTF-8 check, which comes before any encoding, so no piece is
  // split and the cache is not touched.
  for (std::string_view bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    auto encoded = gpt_encode(encoder_, bad);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().variant(), ErrorKind::Variant::InvalidUtf8);
  }
}

// ---- Made-up vocabularies ---------------------------------------------------

TEST(GptEncodeTiny, EqualSymbolsMergeFromTheLeftWithoutOverlap) {
  // Only (s, s) is ranked. One pass joins pairs left to right without overlap, and no rank joins
  // (ss, s), so sss ends as ss s.
  GptEncoder one_round = test_util::tiny_encoder(R"({"s": 0, "ss": 1, "sss": 2})", "#v\ns s\n");
  EXPECT_EQ(plain(one_round, "sss"), (Ids{1, 0}));   // ss s
  EXPECT_EQ(plain(one_round, "ssss"), (Ids{1, 1}));  // ss ss
  EXPECT_EQ(plain(one_round, "sssss"), (Ids{1, 1, 0}));
  // With (ss, s) ranked too, the next round joins the rest.
  GptEncoder two_rounds =
      test_util::tiny_encoder(R"({"s": 0, "ss": 1, "sss": 2})", "#v\ns s\nss s\n");
  EXPECT_EQ(plain(two_rounds, "sss"), (Ids{2}));
  EXPECT_EQ(plain(two_rounds, "sssss"), (Ids{1, 2}));  // ss ss s -> ss sss
}

TEST(GptEncodeTiny, ASymbolWithoutIdFailsTheCallAndIsNotCached) {
  // No token for the space character (U+0120): " ba" cannot be encoded.
  GptEncoder encoder = test_util::tiny_encoder(R"({"a": 0, "b": 1, "ab": 2})", "#v\na b\n");
  auto encoded = gpt_encode(encoder, "ab ba");
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().variant(), ErrorKind::Variant::NoEncoding);
  EXPECT_EQ(encoded.error().display(), "NoEncoding");
  EXPECT_TRUE(encoder.word_cache.contains("ab"));  // cached before the failure
  EXPECT_FALSE(encoder.word_cache.contains(" ba"));
  EXPECT_EQ(plain(encoder, "ba"), (Ids{1, 0}));
}

TEST(GptEncodeTiny, AMergeThroughASymbolWithoutIdStillCompletes) {
  // "ab" is no token, but (ab, c) is a merge whose result is.
  GptEncoder encoder =
      test_util::tiny_encoder(R"({"a": 0, "b": 1, "c": 2, "abc": 3})", "#v\na b\nab c\n");
  EXPECT_EQ(plain(encoder, "abc"), (Ids{3}));
  EXPECT_EQ(plain(encoder, "cabc"), (Ids{2, 3}));
  auto stuck = gpt_encode_ordinary(encoder, "ab");
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().variant(), ErrorKind::Variant::NoEncoding);
}

}  // namespace
}  // namespace orvel

/*
 * Checks the tokenizer built from a language's identifier settings. Each helper feeds the added
 * and removed identifier characters and the keywords into build_tokenizer_regexes, then the tests
 * look at the resulting word and token patterns, the token splits, whole-word matching, keyword
 * lookup and refused settings. One test shares two tokenizers across eight threads at once. The
 * last tests cover char_bag and word_profile, which reduce a word to a letter-and-digit bit mask
 * and to byte ranges of its segments.
 */
#include "base/languages/tokenize/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace languages::tokenize {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds a tokenizer from the given settings, with every other config field left at its default; a
// failed build is reported with the error's message.
Tokenizer make(std::string add = "", std::string remove = "",
               std::set<std::string, std::less<>> keywords = {}) {
  config::LanguageConfig c;
  c.add_identifier_chars = std::move(add);
  c.remove_identifier_chars = std::move(remove);
  c.keywords = std::move(keywords);
  auto t = build_tokenizer_regexes(c);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return std::move(*t);
}

// Copies the views into owned strings so they can be compared with gmock matchers against plain
// string vectors.
std::vector<std::string> tokens(const Tokenizer& t, std::string_view text) {
  auto views = t.tokens(text);
  return {views.begin(), views.end()};
}

// Builds the expected char_bag mask independently: 'a'..'z' take bits 0..25 and '0'..'9' take bits
// 26..35, so only lowercase letters and digits are valid input.
std::uint64_t bits(std::string_view chars) {
  std::uint64_t out = 0;
  for (char c : chars) {
    // For example, 'c' sets bit 2 and '3' sets bit 26 + 3 = 29.
    out |= std::uint64_t{1} << (c >= 'a' ? c - 'a' : 26 + (c - '0'));
  }
  return out;
}

// Added characters turn the word class into an alternation with a bracketed set, and removed
// characters go inside the negated class next to \W and \p{Han}.
TEST(TokenizerPatterns, AreBuiltFromTheIdentifierSettings) {
  EXPECT_EQ(default_tokenizer()->word_pattern(), R"(^[^\W\p{Han}]+$)");
  // The alternatives are tried in order: a word run, a run of space, tab or CR, any single
  // character, and a newline. Han characters and other non-word characters therefore come out one
  // per token.
  EXPECT_EQ(default_tokenizer()->token_pattern(), R"([^\W\p{Han}]+|[ \t\r]+|.|\n)");
  EXPECT_EQ(make("-*").word_pattern(), R"(^(?:[^\W\p{Han}]|[-*])+$)");
  EXPECT_EQ(make("'").token_pattern(), R"((?:[^\W\p{Han}]|['])+|[ \t\r]+|.|\n)");
  EXPECT_EQ(make("-").word_pattern(), R"(^(?:[^\W\p{Han}]|[-])+$)");
  EXPECT_EQ(make("", "_").word_pattern(), R"(^[^\W\p{Han}_]+$)");
}

// Runs each case against the tokenizer it names. Only space, tab and CR join into runs, so "\v\v"
// and two no-break spaces each give two tokens, and "\r\n" splits into "\r" and "\n".
TEST(TokenizerSplits, CasesOfTheLanguages) {
  const auto& plain = *default_tokenizer();
  auto tex = make("", "_");
  auto lisp = make("-*");
  auto ocaml = make("'");
  auto toml = make("-");
  struct Case {
    const Tokenizer* t;
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {&plain, "foo_bar  baz\r\n", {"foo_bar", "  ", "baz", "\r", "\n"}},
      {&tex, "foo_bar", {"foo", "_", "bar"}},
      {&plain, "foo_bar", {"foo_bar"}},
      {&lisp, "(make-instance", {"(", "make-instance"}},
      {&lisp, "*global-var*", {"*global-var*"}},
      {&plain, "(make-instance", {"(", "make", "-", "instance"}},
      {&ocaml, "let x' = x''", {"let", " ", "x'", " ", "=", " ", "x''"}},
      {&toml, "key-name = 1", {"key-name", " ", "=", " ", "1"}},
      {&plain, "中文", {"中", "文"}},
      {&plain, "a中b", {"a", "中", "b"}},
      {&plain, "a\tb", {"a", "\t", "b"}},
      {&plain, "a \t\r b", {"a", " \t\r ", "b"}},
      {&plain, "a\v\vb", {"a", "\v", "\v", "b"}},
      {&plain, "a\u00a0\u00a0b", {"a", "\u00a0", "\u00a0", "b"}},
      {&plain, "a\n\nb", {"a", "\n", "\n", "b"}},
      {&plain, "x\u2028y\u0085z", {"x", "\u2028", "y", "\u0085", "z"}},
      // Marks, other scripts' digits, connector punctuation and the joiners
      // are word characters.
      {&plain,
       "e\u0301t\u00e9 \u0663\u0664 a\u203fb a\u200db",
       {"e\u0301t\u00e9", " ", "\u0663\u0664", " ", "a\u203fb", " ", "a\u200db"}},
      {&plain, "Straße+=über;", {"Straße", "+", "=", "über", ";"}},
      {&plain, "😀x", {"😀", "x"}},
      {&plain, "", {}},
  };
  // Streaming the text labels a failing case with its input.
  for (const auto& c : cases) {
    EXPECT_THAT(tokens(*c.t, c.text), ElementsAreArray(c.expected)) << c.text;
  }
}

// Joining the tokens must give back the text and no token may be empty, so the pattern leaves no
// character out and never matches an empty string.
TEST(TokenizerSplits, EveryCharacterFallsIntoExactlyOneToken) {
  const std::string texts[] = {
      "fn main() {\n\tlet x = \"héllo 世界\";\r\n}\n",
      "\v\f\r\r\n \u3000\u200b—«»",
      "a_b-c*d'e 12.5e-3 ∑x²",
  };
  auto lisp = make("-*");
  // The cast gives both elements of the braced list the same pointer type, so the loop variable's
  // type can be deduced.
  for (const Tokenizer* t : {default_tokenizer().get(), static_cast<const Tokenizer*>(&lisp)}) {
    for (const auto& text : texts) {
      std::string joined;
      for (auto token : t->tokens(text)) {
        EXPECT_FALSE(token.empty());
        joined += token;
      }
      EXPECT_EQ(joined, text);
    }
  }
}

// is_word must match the whole string as a single word. Empty text, spaces, a trailing newline,
// Han characters and characters outside the configured set all fail.
TEST(TokenizerWord, MatchesOneWholeWordOnly) {
  const auto& plain = *default_tokenizer();
  EXPECT_TRUE(plain.is_word("x1_y"));
  EXPECT_TRUE(plain.is_word("über"));
  EXPECT_FALSE(plain.is_word(""));
  EXPECT_FALSE(plain.is_word("a b"));
  EXPECT_FALSE(plain.is_word("foo\n"));  // no line end after the word either
  EXPECT_FALSE(plain.is_word("中文"));
  EXPECT_FALSE(plain.is_word("make-instance"));
  EXPECT_TRUE(make("-*").is_word("make-instance"));
  // Removing "_" from the identifier set makes "foo_bar" three tokens, so it is no longer one
  // word.
  EXPECT_FALSE(make("", "_").is_word("foo_bar"));
}

// Keywords match only their exact spelling, and the default tokenizer has none.
TEST(TokenizerKeywords, AreACaseSensitiveCopy) {
  auto t = make("", "", {"fn", "None"});
  EXPECT_TRUE(t.is_keyword("fn"));
  EXPECT_TRUE(t.is_keyword("None"));
  EXPECT_FALSE(t.is_keyword("none"));
  EXPECT_FALSE(t.is_keyword("FN"));
  EXPECT_TRUE(default_tokenizer()->keywords().empty());
}

// A removed "\\" or "[" would break the character class, so the build fails with kind Regex. An
// added "\\" is refused too.
TEST(TokenizerBuild, CharactersThatBreakTheClassAreRefused) {
  for (std::string remove : {"\\", "["}) {
    config::LanguageConfig c;
    c.remove_identifier_chars = remove;
    auto t = build_tokenizer_regexes(c);
    ASSERT_FALSE(t.has_value()) << remove;
    EXPECT_EQ(t.error().kind, ErrorKind::Regex);
  }
  config::LanguageConfig c;
  c.add_identifier_chars = "\\";
  EXPECT_FALSE(build_tokenizer_regexes(c).has_value());
}

// The latch releases all eight threads together. Odd threads use the lisp tokenizer and expect 6
// tokens: "(", "make-instance", " ", "'", "point", ")". Even threads use the default tokenizer,
// which splits "make", "-", "instance" and so expects 8. Mismatches are counted in an atomic and
// checked after join.
TEST(TokenizerThreads, OneTokenizerServesManyThreadsAtOnce) {
  auto lisp = std::make_shared<const Tokenizer>(make("-*"));
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 200; ++round) {
        const Tokenizer& t = i % 2 ? *lisp : *default_tokenizer();
        auto got = t.tokens("(make-instance 'point)");
        std::size_t expected = i % 2 ? 6 : 8;
        if (got.size() != expected) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// The table maps only lowercase ASCII letters and digits to bit positions and marks every other
// byte 255. char_bag folds capitals itself, as "aZ9" shows, and skips non-ASCII bytes and
// punctuation.
TEST(CharBag, TableAndBits) {
  const auto& table = char_bag_table();
  EXPECT_EQ(table['a'], 0);
  EXPECT_EQ(table['z'], 25);
  EXPECT_EQ(table['0'], 26);
  EXPECT_EQ(table['9'], 35);
  EXPECT_EQ(table['A'], 255);  // callers fold capitals first
  EXPECT_EQ(table['_'], 255);
  EXPECT_EQ(table[0xC3], 255);
  EXPECT_EQ(char_bag("aZ9"), bits("az9"));
  EXPECT_EQ(char_bag("AbBa"), bits("ab"));
  EXPECT_EQ(char_bag("ÀÉ_-"), 0u);
  // All 36 letters and digits set bits 0..35, which is 2^36 - 1.
  EXPECT_EQ(char_bag("zyxwvutsrqponmlkjihgfedcba9876543210"), (std::uint64_t{1} << 36) - 1);
}

// number is set only for an optional '+' followed by digits that fit in 64 bits, so "-5" and 2^64
// give none. Segments split at case changes, at digits (each digit is its own segment, so "007"
// counts 3), and at '_', '-' and non-ASCII bytes. A run of capitals gives up its last capital to a
// following lowercase run, so "ABCdef" becomes "AB" {0,2} and "Cdef" {2,6}. Ranges are in bytes:
// the two-byte "ü" puts "ber" at {2,5}. A word with no segments gets {0,0} and a count of 0.
TEST(WordProfile, Cases) {
  struct Case {
    std::string word;
    std::optional<std::uint64_t> number;
    std::uint64_t bag;
    ByteRange first, last;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"Foo2Bar", std::nullopt, bits("abfor2"), {0, 3}, {4, 7}, 3},
      {"007", 7, bits("07"), {0, 1}, {2, 3}, 3},
      {"+5", 5, bits("5"), {1, 2}, {1, 2}, 1},
      {"-5", std::nullopt, bits("5"), {1, 2}, {1, 2}, 1},
      {"18446744073709551615", UINT64_MAX, bits("013456789"), {0, 1}, {19, 20}, 20},
      {"18446744073709551616", std::nullopt, bits("013456789"), {0, 1}, {19, 20}, 20},
      {"über", std::nullopt, bits("ber"), {2, 5}, {2, 5}, 1},
      {"__", std::nullopt, 0, {0, 0}, {0, 0}, 0},
      {"中文", std::nullopt, 0, {0, 0}, {0, 0}, 0},
      {"", std::nullopt, 0, {0, 0}, {0, 0}, 0},
      {"+", std::nullopt, 0, {0, 0}, {0, 0}, 0},
      {"fooBar", std::nullopt, bits("fobar"), {0, 3}, {3, 6}, 2},
      {"XMLParser", std::nullopt, bits("xmlparse"), {0, 3}, {3, 9}, 2},
      {"getURLPathCode", std::nullopt, bits("geturlpathcod"), {0, 3}, {10, 14}, 4},
      {"ABCdef", std::nullopt, bits("abcdef"), {0, 2}, {2, 6}, 2},
      {"foo_bar", std::nullopt, bits("fobar"), {0, 3}, {4, 7}, 2},
      {"foo-bar", std::nullopt, bits("fobar"), {0, 3}, {4, 7}, 2},
      {"foo123bar", std::nullopt, bits("fobar123"), {0, 3}, {6, 9}, 5},
      {"fooÜbar", std::nullopt, bits("fobar"), {0, 3}, {5, 8}, 2},
      {"ABC", std::nullopt, bits("abc"), {0, 3}, {0, 3}, 1},
      {"aB", std::nullopt, bits("ab"), {0, 1}, {1, 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Both flag values must give the same profile, and the keyword flag is only echoed back.
    for (bool keyword : {false, true}) {
      auto p = word_profile(c.word, keyword);
      EXPECT_EQ(p.number, c.number);
      EXPECT_EQ(p.char_bag, c.bag);
      EXPECT_EQ(p.first_segment, c.first);
      EXPECT_EQ(p.last_segment, c.last);
      EXPECT_EQ(p.segment_count, c.count);
      EXPECT_EQ(p.is_keyword, keyword);
    }
  }
}

TEST(WordProfile, GetUrlPathCodeSegmentsInOrder) {
  // The middle segments are only counted; check them through prefixes.
  EXPECT_EQ(word_profile("getURL", false).last_segment, (ByteRange{3, 6}));
  // "getURL" splits as get|URL and "getURLPath" as get|URL|Path, so the last segments fall at
  // {3,6} and {6,10}.
  EXPECT_EQ(word_profile("getURLPath", false).last_segment, (ByteRange{6, 10}));
  EXPECT_THAT(std::vector<std::uint32_t>({word_profile("getURL", false).segment_count,
                                          word_profile("getURLPath", false).segment_count}),
              ElementsAre(2u, 3u));
}

}  // namespace
}  // namespace languages::tokenize

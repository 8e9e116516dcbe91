// The BPE merge runs in O(n log n) instead of rescanning the word in each
// round; these tests hold it to the plain round rule on every kind of word,
// and check that megabyte words and long-lived caches stay bounded.

#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <random>
#include <set>

#include "base/text/utf8.h"
#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel/test_util.h"

namespace orvel {
namespace {

using Ids = std::vector<TokenId>;

// The round rule, written out as plainly as possible: each round rescans all
// adjacent pairs, takes the lowest rank, and merges every occurrence of that
// pair from the left without overlap.
std::expected<Ids, ErrorKind::Variant> round_rule_bpe(const GptEncoder& encoder,
                                                      std::string_view word) {
  std::vector<std::string> symbols;
  for (unsigned char b : word) {
    std::string s;
    text::append_utf8(s, (*encoder.byte_chars)[b]);
    symbols.push_back(s);
  }
  while (symbols.size() >= 2) {
    const StringPair* best = nullptr;
    size_t best_rank = 0;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = encoder.merge_ranks->find(StringPair(symbols[i], symbols[i + 1]));
      if (it != encoder.merge_ranks->end() && (best == nullptr || it->second < best_rank)) {
        best = &it->first;
        best_rank = it->second;
      }
    }
    if (best == nullptr) break;
    std::vector<std::string> next;
    for (size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i] == best->first && symbols[i + 1] == best->second) {
        next.push_back(symbols[i] + symbols[i + 1]);
        i += 2;
      } else {
        next.push_back(symbols[i]);
        ++i;
      }
    }
    symbols = std::move(next);
  }
  Ids ids;
  for (const auto& s : symbols) {
    auto it = encoder.token_ids->find(s);
    if (it == encoder.token_ids->end()) return std::unexpected(ErrorKind::Variant::NoEncoding);
    ids.push_back(static_cast<TokenId>(it->second));
  }
  return ids;
}

std::string random_word(std::mt19937& rng, const std::vector<std::string>& alphabet,
                        size_t length) {
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string word;
  for (size_t i = 0; i < length; ++i) word += alphabet[pick(rng)];
  return word;
}

std::vector<std::string> letters(std::string_view chars) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < chars.size();) {
    size_t start = pos;
    text::decode_utf8(chars, pos);
    out.emplace_back(chars.substr(start, pos - start));
  }
  return out;
}

TEST(BpeSoundness, MatchesTheRoundRuleOnWordsOfEveryKind) {
  GptEncoder encoder = shared_gpt_encoder();
  std::mt19937 rng(20240611);
  // Alphabets whose random strings form a single word of the split pattern.
  const std::vector<std::vector<std::string>> alphabets = {
      letters("abcdefghijklmnopqrstuvwxyz"),
      letters("etaoinshrdlu"),
      letters("abAB"),
      letters("éèàüößçñÆØÅ"),
      letters("абвгдежзийклмнопрстуфхцчшщыэюя"),
      letters("的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自"),
      letters("!\"#$%&()*+,-./:;<=>?@[\\]^_`{|}~"),
      letters("=-*#"),
      letters("0123456789"),
      letters("😀🚀✨🎉"),
  };
  std::vector<std::string> words = {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                    "abababababababababababab",
                                    "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
                                    "=-=-=-=-=-=-=-=-=-=-=-=-=-=-",
                                    "internationalization",
                                    "Supercalifragilisticexpialidocious",
                                    "0000000000000000000000000",
                                    "________________________________"};
  for (const auto& alphabet : alphabets) {
    for (int i = 0; i < 150; ++i) {
      std::uniform_int_distribution<size_t> length(1, i < 140 ? 24 : 200);
      words.push_back(random_word(rng, alphabet, length(rng)));
    }
  }
  words.push_back(random_word(rng, alphabets[0], 2000));
  words.push_back(random_word(rng, alphabets[6], 2000));
  // Long enough for the buckets that are sized before they are filled and
  // given back after their round; alphabets with few tokens keep the plain
  // rule's rounds few.
  words.push_back(std::string(9000, 'a'));
  words.push_back(random_word(rng, letters("ab"), 9000));
  words.push_back(random_word(rng, alphabets[7], 9000));

  for (const std::string& word : words) {
    auto expected = round_rule_bpe(encoder, word);
    ASSERT_TRUE(expected.has_value()) << word;
    auto got = gpt_encode_ordinary(encoder, word);
    ASSERT_TRUE(got.has_value()) << word;
    ASSERT_EQ(got->last_word_start, 0u) << "not a single word: " << word;
    ASSERT_EQ(got->ids, *expected) << word;
  }
}

TEST(BpeSoundness, MatchesTheRoundRuleOnRandomMergeTables) {
  // Random tables over a four-letter alphabet: ranks need not follow the
  // order in which tokens are built, pairs repeat, and some merge results
  // have no id. The round rule and the encoder must still agree, errors included.
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"a", "b", "c", "d"};
  for (int table = 0; table < 40; ++table) {
    std::vector<std::string> symbols = alphabet;
    std::string merges = "#version: 0.2\n";
    std::set<std::string> tokens(alphabet.begin(), alphabet.end());
    for (int m = 0; m < 25; ++m) {
      std::uniform_int_distribution<size_t> pick(0, symbols.size() - 1);
      std::string left = symbols[pick(rng)], right = symbols[pick(rng)];
      merges += left + " " + right + "\n";
      symbols.push_back(left + right);
      if (rng() % 5 != 0) tokens.insert(left + right);
    }
    std::string json = "{";
    int id = 0;
    for (const auto& token : tokens) {
      json += (id == 0 ? "\"" : ", \"") + token + "\": " + std::to_string(id);
      ++id;
    }
    json += "}";
    GptEncoder encoder = test_util::tiny_encoder(json, merges);
    for (int w = 0; w < 60; ++w) {
      std::uniform_int_distribution<size_t> length(1, 40);
      std::string word = random_word(rng, alphabet, length(rng));
      auto expected = round_rule_bpe(encoder, word);
      auto got = gpt_encode_ordinary(encoder, word);
      SCOPED_TRACE(merges + word);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (got) {
        ASSERT_EQ(got->ids, *expected);
      } else {
        ASSERT_EQ(got.error().variant(), expected.error());
      }
    }
  }
}

TEST(BpeSoundness, MegabyteLinesEncodeAndDecodeBack) {
  // With a rescan per round these take minutes; merged by rank buckets they
  // take a fraction of a second each (see bench/bpe for figures).
  std::mt19937 rng(99);
  const size_t kSize = 1 << 20;
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"one letter", std::string(kSize, 'a')},
      {"one punctuation mark", std::string(kSize, '!')},
      {"random letters", random_word(rng, letters("abcdefghijklmnopqrstuvwxyz"), kSize)},
      {"random punctuation", random_word(rng, letters("!\"#$%&()*+,-./:;<=>?@[]^_`{|}~"), kSize)},
      {"digits", random_word(rng, letters("0123456789"), kSize)},
      {"non-breaking spaces", random_word(rng, letters("\u00a0"), kSize / 2)},
  };
  std::string words;
  while (words.size() < kSize)
    words += random_word(rng, letters("abcdefghij"), 1 + rng() % 12) + " ";
  cases.push_back({"many short words", words});

  GptEncoder encoder = shared_gpt_encoder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = gpt_encode(encoder, c.text);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_LT(encoded->ids.size(), c.text.size());
    auto decoded = decode_tokens(encoder, encoded->ids);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == c.text);
  }
  // A word this long is not kept in the cache.
  EXPECT_LE(encoder.word_cache.bytes(), 2 * encoder.word_cache.generation_bytes());
  EXPECT_FALSE(encoder.word_cache.contains(std::string(kSize, 'a')));
}

TEST(BpeSoundness, TheWordCacheStaysWithinItsBoundAndKeepsWordsInUse) {
  GptEncoder encoder = shared_gpt_encoder();
  encoder.word_cache = WordCache(64 << 10);
  GptEncoder fresh = shared_gpt_encoder();
  std::mt19937 rng(5);
  const auto alphabet = letters("abcdefghijklmnopqrstuvwxyz");
  size_t peak = 0;
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += " " + random_word(rng, alphabet, 3 + rng() % 10);
    text += " hot";
    auto encoded = gpt_encode(encoder, text);
    ASSERT_TRUE(encoded.has_value());
    // Ids do not depend on what the cache held or dropped.
    auto expected = gpt_encode(fresh, text);
    ASSERT_EQ(encoded->ids, expected->ids);
    fresh.word_cache = WordCache();
    peak = std::max(peak, encoder.word_cache.bytes());
  }
  EXPECT_LE(peak, 2 * encoder.word_cache.generation_bytes());
  EXPECT_GT(peak, encoder.word_cache.generation_bytes() / 2);  // it did fill up and turn over
  EXPECT_TRUE(encoder.word_cache.contains(" hot"));

  // Words longer than the limit are encoded but never cached.
  std::string long_word = " " + std::string(WordCache::kMaxWordBytes + 1, 'q');
  ASSERT_TRUE(gpt_encode(encoder, long_word).has_value());
  EXPECT_FALSE(encoder.word_cache.contains(long_word));
}

TEST(WordCacheBounds, TurnsOverByGenerations) {
  WordCache cache(1000);
  const Ids ids = {1, 2, 3};
  for (int i = 0; i < 100; ++i) {
    cache.insert("w" + std::to_string(i), ids);
    EXPECT_LE(cache.bytes(), 2000u);
  }
  EXPECT_FALSE(cache.contains("w0"));
  EXPECT_TRUE(cache.contains("w99"));
  // A hit in the older generation moves the word to the newer one.
  std::string oldest_kept;
  for (int i = 0; i < 100; ++i) {
    if (cache.contains("w" + std::to_string(i))) {
      oldest_kept = "w" + std::to_string(i);
      break;
    }
  }
  Ids out;
  ASSERT_TRUE(cache.append_to(oldest_kept, out));
  EXPECT_EQ(out, ids);
  for (int i = 100; i < 112; ++i) cache.insert("w" + std::to_string(i), ids);
  EXPECT_TRUE(cache.contains(oldest_kept));
}

}  // namespace
}  // namespace orvel

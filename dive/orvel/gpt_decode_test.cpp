/*
 * Checks decode_tokens and decode_token on the shared vocabulary and on made-up ones. It covers
 * edge cases, the characters the layout ids decode to, refusal of unknown ids and unknown
 * characters, the UTF-8 check over the joined bytes, and use of one instance from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text/utf8.h"
#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel/test_util.h"

namespace orvel {
namespace {

using Ids = std::vector<TokenId>;

class GptDecode : public ::testing::Test {
 protected:
  // Maps a byte to the character byte_chars assigns it, appends that character as UTF-8, and looks
  // up its single-character token. at() throws if the vocabulary has no such token.
  TokenId byte_token(unsigned char byte) {
    std::string text;
    text::append_utf8(text, (*encoder_.byte_chars)[byte]);
    return static_cast<TokenId>(encoder_.token_ids->at(text));
  }
  GptEncoder encoder_ = shared_gpt_encoder();
};

TEST_F(GptDecode, EdgeCases) {
  struct Case {
    std::string name;
    Ids ids;
    std::string text;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"layout ids are tab, line feed and space", {197, 198, 220}, "\t\n "},
      {"the first and the last id", {0, 50'256}, "!<|endoftext|>"},
      {"a two-byte character split over two tokens", {byte_token(0xC3), byte_token(0xA9)}, "é"},
      {"a four-byte character byte by byte",
       {byte_token(0xF0), byte_token(0x9F), byte_token(0x9A), byte_token(0x80)},
       "🚀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = decode_tokens(encoder_, c.ids);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, c.text);
  }
}

// Layout ids decode to a line feed, a tab for an indent and a space for a dedent. For example,
// "x\n    a\n  b\n" encodes to x NL IN a NL DE IN b NL DE, which decodes to "x\n\ta\n \tb\n ".
TEST_F(GptDecode, TheLayoutOfAnEncodedTextComesBackAsTabsLineFeedsAndSpaces) {
  auto encoded = gpt_encode(encoder_, "\n  b");
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(decode_tokens(encoder_, encoded->ids).value(), "\n\tb");
  encoded = gpt_encode(encoder_, "x\n    a\n  b\n");
  EXPECT_EQ(decode_tokens(encoder_, encoded->ids).value(), "x\n\ta\n \tb\n ");
}

// Any unknown id fails the whole call, even after valid ids, so no partial text is returned.
TEST_F(GptDecode, IdsOutsideTheVocabularyAreNoDecoding) {
  for (const Ids& ids :
       {Ids{50'257}, Ids{0xFFFFFFFFu}, Ids{31373, 995, 50'257}, Ids{50'300, 31373}}) {
    auto text = decode_tokens(encoder_, ids);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().variant(), ErrorKind::Variant::NoDecoding);
    EXPECT_EQ(text.error().display(), "NoDecoding");
  }
}

// Token 0 alone decodes, which shows the vocabulary loaded; the failure comes only from token 1's
// character.
TEST(GptDecodeTiny, ATokenCharacterOutsideTheByteAlphabetIsNoDecoding) {
  // U+20AC stands for no byte; only a damaged vocabulary could hold it.
  GptEncoder encoder = test_util::tiny_encoder(R"({"a": 0, "\u20ac": 1})", "#v\n");
  EXPECT_EQ(decode_tokens(encoder, Ids{0}).value(), "a");
  auto text = decode_tokens(encoder, Ids{0, 1});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().variant(), ErrorKind::Variant::NoDecoding);
}

// A lone lead byte, a lone continuation byte, the two in reverse order, and a lead byte after a
// whole token all fail. Validity is judged only on the joined bytes.
TEST_F(GptDecode, UtfEightIsCheckedOverAllIdsTogether) {
  const TokenId first = byte_token(0xC3), second = byte_token(0xA9);
  for (const Ids& ids : {Ids{first}, Ids{second}, Ids{second, first}, Ids{31373, first}}) {
    auto text = decode_tokens(encoder_, ids);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().variant(), ErrorKind::Variant::InvalidUtf8);
    EXPECT_EQ(text.error().display(), "InvalidUtf8");
  }
  EXPECT_EQ(decode_tokens(encoder_, Ids{first, second}).value(), "é");
  // One token holding a whole character decodes on its own.
  auto encoded = gpt_encode_ordinary(encoder_, "é");
  ASSERT_EQ(encoded->ids.size(), 1u);
  EXPECT_EQ(decode_token(encoder_, encoded->ids[0]).value(), "é");
}

TEST_F(GptDecode, DecodeTokenAgreesWithASequenceOfOneForEveryId) {
  // The loop runs to 50'257 inclusive, one past the last id, so the failing path is compared as
  // well.
  for (TokenId id = 0; id <= 50'257; ++id) {
    auto one = decode_token(encoder_, id);
    auto seq = decode_tokens(encoder_, Ids{id});
    ASSERT_EQ(one.has_value(), seq.has_value()) << id;
    if (one) {
      ASSERT_EQ(*one, *seq) << id;
    } else {
      ASSERT_EQ(one.error().kind(), seq.error().kind()) << id;
    }
  }
}

// Four threads decode 200 times each through one const reference, and all 800 results must match,
// since decoding only reads the shared tables.
TEST_F(GptDecode, AnyThreadMayDecodeWithOneInstance) {
  auto encoded = gpt_encode(encoder_, "shared tables, read only\n  by every thread");
  const GptEncoder& shared = encoder_;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (decode_tokens(shared, encoded->ids).value_or("") ==
            "shared tables, read only\n\tby every thread") {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 800);
}

}  // namespace
}  // namespace orvel

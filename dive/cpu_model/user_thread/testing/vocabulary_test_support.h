#pragma once
// A made-up vocabulary for the tests of the search: a few tokens with texts
// chosen for the prefix rules, its encoder and its prefix index.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dive/cpu_model/user_thread/candidates.h"
#include "dive/cpu_model/user_thread/token_prefix_index.h"
#include "dive/orvel/gpt_encoder.h"

namespace cpu_model::user_thread::testing {

// Ids: 0 "a", 1 "ab", 2 "b", 3 "é" (two bytes), 4 the first byte of "é"
// alone, 5 "abc", 6 "r", 7 "re", 8 "ret", 9 "return", 10 " x", 11 "\n".
// Byte-level token texts: U+00C3 U+00A9 are the bytes C3 A9; U+0120 is the
// space and U+010A the line feed.
inline constexpr const char* kTinyVocabularyJson =
    R"({"a": 0, "ab": 1, "b": 2, "\u00c3\u00a9": 3, "\u00c3": 4, "abc": 5, "r": 6, "re": 7,)"
    R"( "ret": 8, "return": 9, "\u0120x": 10, "\u010a": 11})";
inline constexpr std::size_t kTinyVocabularySize = 12;

struct TinyVocabulary {
  orvel::GptEncoder encoder;
  TokenPrefixIndex index;
  Vocabulary vocabulary;

  TinyVocabulary() {
    auto built = orvel::gpt_encoder_from_texts(kTinyVocabularyJson, "#v\n");
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    if (built) encoder = std::move(*built);
    index = build_token_prefix_index(encoder);
    vocabulary = Vocabulary{&encoder, &index};
  }
  TinyVocabulary(const TinyVocabulary&) = delete;
  TinyVocabulary& operator=(const TinyVocabulary&) = delete;
};

}  // namespace cpu_model::user_thread::testing

#include "dive/cpu_model/user_thread/token_prefix_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dive/cpu_model/user_thread/testing/vocabulary_test_support.h"

namespace cpu_model::user_thread {
namespace {

using Ids = std::vector<std::uint32_t>;

Ids ids(std::span<const std::uint32_t> s) {
  return Ids(s.begin(), s.end());
}

TEST(TokenPrefixIndex, ListsEveryTokenUnderEachLeadingPartOfItsText) {
  testing::TinyVocabulary tiny;
  struct Case {
    std::string key;
    Ids expected;
  };
  const std::vector<Case> cases = {
      // Every token that decodes to valid text, the lone first byte (4) not.
      {"", {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11}},
      {"a", {0, 1, 5}},
      {"ab", {1, 5}},
      {"abc", {5}},
      {"b", {2}},
      // A character of two bytes is one step.
      {"\xC3\xA9", {3}},
      {"\xC3", {}},
      {"r", {6, 7, 8, 9}},
      {"ret", {8, 9}},
      {"retu", {9}},
      {"return", {9}},
      {" ", {10}},
      {" x", {10}},
      {"\n", {11}},
      // Longer than every token, or beginning none.
      {"abcd", {}},
      {"returns", {}},
      {"z", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(tiny.index.lookup(c.key)), c.expected) << "key \"" << c.key << "\"";
  }
  // Keys: the empty one plus one per distinct leading part.
  EXPECT_EQ(tiny.index.map().size(), 1u + 3 + 1 + 1 + 6 + 2 + 1);
  EXPECT_FALSE(tiny.index.map().contains("\xC3"));
}

TEST(TokenPrefixIndex, TheProcessWideIndexCoversTheModelVocabulary) {
  const TokenPrefixIndex& index = token_prefix_index();
  EXPECT_EQ(&index, &token_prefix_index());
  auto all = index.lookup("");
  // Every token except the byte tokens that are pieces of a multi-byte character.
  EXPECT_GT(all.size(), 49000u);
  EXPECT_LT(all.size(), 50257u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  auto ret = index.lookup("ret");
  auto encoder = orvel::shared_gpt_encoder();
  auto return_id = static_cast<std::uint32_t>(encoder.token_ids->at("return"));
  EXPECT_TRUE(std::binary_search(ret.begin(), ret.end(), return_id));
  for (auto id : ret) EXPECT_TRUE(orvel::decode_token(encoder, id)->starts_with("ret"));
  // The newline and the tab of the layout pass are tokens of their own.
  auto newline = index.lookup("\n");
  EXPECT_TRUE(std::binary_search(newline.begin(), newline.end(), 198u));
}

}  // namespace
}  // namespace cpu_model::user_thread

/*
 * The table cases for tokens_past cover each order of start positions, a mismatch after alignment,
 * a prefix running past the list, runs that never overlap and an empty prefix. The second test
 * shows that same_end_and_tokens also rejects runs that end at different positions.
 */
#include "dive/cpu_model/user_thread/prefix_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace cpu_model::user_thread {
namespace {

using Ids = std::vector<std::uint32_t>;

TEST(PrefixRule, CountsTheTokensPastAnAlignedPrefix) {
  struct Case {
    const char* name;
    Ids list;
    std::uint64_t list_start;
    Ids prefix;
    std::uint64_t prefix_start;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"prefix starts later", {5, 6, 7, 8}, 10, {6, 7}, 11, 1},
      {"differs after alignment", {5, 6, 7, 8}, 10, {6, 9}, 11, std::nullopt},
      {"prefix starts earlier", {6, 7, 8}, 11, {5, 6, 7}, 10, 1},
      {"prefix longer than list", {6, 7}, 11, {5, 6, 7, 8}, 10, std::nullopt},
      {"equal", {1, 2}, 0, {1, 2}, 0, 0},
      {"prefix ends before the list starts", {6, 7}, 11, {4}, 9, std::nullopt},
      {"list ends before the prefix starts", {6}, 0, {1}, 5, std::nullopt},
      {"empty prefix at the list's start", {6, 7}, 3, {}, 3, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens_past(c.list, c.list_start, c.prefix, c.prefix_start), c.expected) << c.name;
  }
}

TEST(PrefixRule, ExactMatchNeedsTheSameEnd) {
  // {5, 6, 7} at 10, trimmed by one, is {6, 7} at 11, so both runs end at position 12 with the
  // same tokens.
  EXPECT_TRUE(same_end_and_tokens(Ids{5, 6, 7}, 10, Ids{6, 7}, 11));
  EXPECT_TRUE(same_end_and_tokens(Ids{6, 7}, 11, Ids{5, 6, 7}, 10));
  EXPECT_FALSE(same_end_and_tokens(Ids{5, 6, 7}, 10, Ids{6, 7, 8}, 11));
  EXPECT_FALSE(same_end_and_tokens(Ids{5, 6, 7}, 10, Ids{6}, 11));
  EXPECT_FALSE(same_end_and_tokens(Ids{5, 6, 7}, 10, Ids{6, 9}, 11));
}

}  // namespace
}  // namespace cpu_model::user_thread

#include "base/text/string_utils.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace text {
namespace {

struct FindAfterCase {
  std::string entry, prefix;
  bool includes_beginning;
  std::optional<std::string> expected;
};

TEST(FindAfter, Table) {
  const FindAfterCase cases[] = {
      // Whole-file prefixes: the entry must be a beginning of the prefix.
      {"ab", "abcd", true, "abcd"},
      {"abc", "abcd", true, "abcd"},
      {"abcd", "abcd", true, "abcd"},
      {"abx", "abcd", true, std::nullopt},
      {"abcde", "abcd", true, std::nullopt},
      {"", "anything", true, "anything"},
      // Windows: the prefix may start up to nine characters into the entry.
      {"xyhello", "hello world", false, "xyhello world"},
      {"hello", "hello world", false, "hello world"},
      {"0123456789abc", "abcd", false, std::nullopt},    // would need ten skipped
      {"012345678abc", "abcd", false, "012345678abcd"},  // nine skipped
      {"abc", "zzz", false, "abczzz"},                   // short entries always fit
      {"", "zzz", false, "zzz"},
      {"", "", false, ""},
      // Characters, not bytes: each é is two bytes but one skipped character.
      {"éééééééééx", "x1", false, "éééééééééx1"},
      {"ééééééééééx", "x1", false, std::nullopt},
      // The first offset that fits wins.
      {"aaa", "aab", false, "aaab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_after(c.entry, c.prefix, c.includes_beginning), c.expected)
        << c.entry << " / " << c.prefix << " / " << c.includes_beginning;
  }
}

TEST(DebugFloat, ShortestFormsPlainOrExponent) {
  EXPECT_EQ(debug_f64(-0.25), "-0.25");
  EXPECT_EQ(debug_f64(1.0), "1.0");
  EXPECT_EQ(debug_f64(0.0), "0.0");
  EXPECT_EQ(debug_f64(1e-5), "1e-5");
  EXPECT_EQ(debug_f64(0.0001), "0.0001");
  EXPECT_EQ(debug_f64(1.5e16), "1.5e16");
  EXPECT_EQ(debug_f64(1234.5), "1234.5");
  EXPECT_EQ(debug_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(debug_f64(0.1), "0.1");
  EXPECT_EQ(debug_f64(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(debug_f64(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(debug_f32(std::numeric_limits<float>::max()), "3.4028235e38");
  EXPECT_EQ(debug_f32(0.5f), "0.5");
  EXPECT_EQ(debug_f32(0.1f), "0.1");
}

}  // namespace
}  // namespace text

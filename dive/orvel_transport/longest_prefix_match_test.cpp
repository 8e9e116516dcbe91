/*
 * Tests the longest-prefix choice through a helper that fixes the path and forwards the prefix,
 * the beginning flag and the suffix. Each test starts a fresh ClientFixture, builds the cache by a
 * run of choices, then checks the cache texts in order, the current index, the pending state and
 * the trace lines. The cases cover exact reuse, window prefixes that do not start the file, ties,
 * tree cutting, eviction, a failed encode, and the hit and miss logging of lookup_client_state.
 */
#include "dive/orvel_transport/longest_prefix_match.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support/captured_log.h"
#include "dive/orvel_transport/test_support.h"

namespace orvel_transport {
namespace {

using testing::ClientFixture;
using testing::id;

// Chooses and gives the pending state up at once, as the handlers do.
std::expected<PendingEditorState, orvel::Error> choose(CompletionClient& client,
                                                       const std::string& prefix,
                                                       bool includes_beginning = true,
                                                       std::optional<std::string> suffix = {}) {
  // Every call uses the same path, so only the prefix, the suffix and the beginning flag differ
  // between choices in a test.
  return choose_longest_prefix_match(
      client, PrefixRequest{"dir/file.py", prefix, suffix, includes_beginning});
}

// Collects the cached texts in cache order, so a single comparison checks both what was stored and
// where it was appended or evicted.
std::vector<std::string> texts(const ClientState& state) {
  std::vector<std::string> out;
  for (const auto& e : state.cache) out.push_back(e.text);
  return out;
}

// With nothing cached, the stored text is the empty one even though the prefix is neither empty
// nor at the file's start. The pending state is then empty and not speculative. The probe
// succeeded, so the engine stays reachable.
TEST(LongestPrefixMatch, EmptyCacheStoresTheEmptyTextWhateverThePrefix) {
  ClientFixture f;
  auto pending = choose(*f.client, "def main():", false);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->stable.tokens.empty());
  EXPECT_EQ(pending->stable.start_index, 0u);
  EXPECT_TRUE(pending->unstable.empty());
  EXPECT_FALSE(pending->speculative);
  EXPECT_EQ(texts(f.client->state), std::vector<std::string>{""});
  EXPECT_EQ(f.client->state.current, 0u);
  EXPECT_TRUE(f.client->engine_reachable);
}

// The three earlier choices leave "", "ab" and "abc" cached, and "abcd" continues all of them.
// Only the longest, "abc", is reported as the best prefix.
TEST(LongestPrefixMatch, ContinuesTheLongestQualifyingTextAndSplitsItsTokens) {
  ClientFixture f;
  test_support::CapturedLog log;
  for (const char* prefix : {"", "ab", "abc"}) ASSERT_TRUE(choose(*f.client, prefix));
  // Clearing the log here means the trace line checked below can only come from the fourth choice.
  log.clear();
  auto pending = choose(*f.client, "abcd");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(log.has_line(std::string("TRACE ") + kLongestPrefixTarget +
                           " ---------> found best prefix: \"abc\""));
  EXPECT_EQ(texts(f.client->state), (std::vector<std::string>{"", "ab", "abc", "abcd"}));
  // The new entry is appended, so it sits at index 3 and becomes current.
  EXPECT_EQ(f.client->state.current, 3u);
  // One word: all of it is the unstable tail.
  const auto& entry = f.client->state.cache.back();
  EXPECT_TRUE(entry.stable.empty());
  EXPECT_EQ(entry.unstable, pending->unstable);
  // Decoding the unstable tokens gives back the whole text, so the split between stable and
  // unstable tokens loses nothing.
  EXPECT_EQ(orvel::decode_tokens(f.client->encoder, entry.unstable).value(), "abcd");
}

// "xyz1" and "abc1" have the same length, and "1hello" (not at the file's start) can follow either
// of them. The later entry wins the tie, and the shared "1" appears once in "abc1hello".
TEST(LongestPrefixMatch, EqualLengthsGoToTheLaterEntry) {
  ClientFixture f;
  test_support::CapturedLog log;
  for (const char* prefix : {"", "xyz1", "abc1"}) ASSERT_TRUE(choose(*f.client, prefix));
  log.clear();
  ASSERT_TRUE(choose(*f.client, "1hello", false));
  EXPECT_TRUE(log.has_line(std::string("TRACE ") + kLongestPrefixTarget +
                           " ---------> found best prefix: \"abc1\""));
  EXPECT_EQ(f.client->state.cache.back().text, "abc1hello");
}

// A prefix that does not start the file is joined onto a cached text. "xyhello" ends with the
// "hello" that the prefix begins with, so the stored text is "xyhello world", not the two strings
// laid end to end.
TEST(LongestPrefixMatch, AWindowPrefixExtendsTheCachedText) {
  ClientFixture f;
  for (const char* prefix : {"", "xyhello", "0123456789abc"})
    ASSERT_TRUE(choose(*f.client, prefix));
  ASSERT_TRUE(choose(*f.client, "hello world", false));
  EXPECT_EQ(f.client->state.cache.back().text, "xyhello world");
  // The 13-character text would need ten skipped; the 7-character one
  // always qualifies (all of it skipped) and is the longest that does.
  ASSERT_TRUE(choose(*f.client, "abcd", false));
  EXPECT_EQ(f.client->state.cache.back().text, "xyhelloabcd");
}

// The text is " a" repeated 302 times. Choosing it again, with another choice in between, finds
// the cached entry with equal text instead of storing a new one.
TEST(LongestPrefixMatch, ExactMatchReusesTheEntryUnchangedWithTheLast300Tokens) {
  ClientFixture f;
  std::string text;
  for (int i = 0; i < 302; ++i) text += " a";  // 301 stable tokens and one unstable
  ASSERT_TRUE(choose(*f.client, ""));
  ASSERT_TRUE(choose(*f.client, text));
  // Choosing "other" moves `current` away from index 1, so the later check shows that the reuse
  // moved it back.
  ASSERT_TRUE(choose(*f.client, "other"));
  ASSERT_EQ(f.client->state.cache[1].stable.size(), 301u);
  // Marking the tree lets the test tell a reused entry from a replaced one.
  f.client->state.cache[1].tree.nll = 1.5f;

  auto pending = choose(*f.client, text, false, "ignored suffix");
  ASSERT_TRUE(pending);
  EXPECT_EQ(f.client->state.cache.size(), 3u);
  EXPECT_EQ(f.client->state.current, 1u);
  EXPECT_EQ(pending->stable.tokens.size(), 300u);
  // Only the last 300 of the 301 stable tokens are sent, so the window starts at 301 - 300 = 1.
  EXPECT_EQ(pending->stable.start_index, 1u);
  EXPECT_EQ(pending->unstable, std::vector<TokenId>{id(" a")});
  const auto& entry = f.client->state.cache[1];
  EXPECT_EQ(entry.tree.nll, 1.5f);
  // The entry keeps the suffix it was made with (none), not the suffix of the request that reused
  // it.
  EXPECT_FALSE(entry.suffix);
}

// In "def foo", " foo" is the unstable tail. The tree below it gets a " foo" then "(" path and a
// separate " bar" path.
TEST(LongestPrefixMatch, NewlyStableTokensCutTheCopiedTreeDown) {
  ClientFixture f;
  ASSERT_TRUE(choose(*f.client, ""));
  ASSERT_TRUE(choose(*f.client, "def foo", true, "suffix one"));
  auto& first = f.client->state.cache.back();
  ASSERT_EQ(first.stable, std::vector<TokenId>{id("def")});
  ASSERT_EQ(first.unstable, std::vector<TokenId>{id(" foo")});
  testing::add_path(first.tree, {{" foo", 0.25f}, {"(", 0.5f}});
  testing::add_path(first.tree, {{" bar", 0.75f}});

  // Typing "(" makes " foo" stable. The new entry's tree is therefore the copied " foo" subtree:
  // root nll 0.25 and the single child "(" at 0.5, with the " bar" branch gone.
  auto pending = choose(*f.client, "def foo(", true);
  ASSERT_TRUE(pending);
  const auto& second = f.client->state.cache.back();
  EXPECT_EQ(second.stable, (std::vector<TokenId>{id("def"), id(" foo")}));
  EXPECT_EQ(second.unstable, std::vector<TokenId>{id("(")});
  EXPECT_FALSE(second.suffix);  // the new request's, not the copied one
  EXPECT_EQ(second.tree.nll, 0.25f);
  ASSERT_EQ(second.tree.children.size(), 1u);
  EXPECT_EQ(second.tree.children.at(id("(")).nll, 0.5f);
  // The cached entry keeps its own tree.
  EXPECT_EQ(f.client->state.cache[1].tree.children.size(), 2u);
  EXPECT_EQ(pending->stable.tokens, second.stable);
}

// Sixteen choices of "", "a", "aa" and so on fill the cache. The seventeenth drops the front entry
// (the empty text), so the front becomes "a" and the new entry is current at index 15.
TEST(LongestPrefixMatch, TheSeventeenthEntryEvictsTheOldest) {
  ClientFixture f;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(choose(*f.client, std::string(i, 'a')));
  ASSERT_EQ(f.client->state.cache.size(), 16u);
  ASSERT_TRUE(choose(*f.client, std::string(16, 'a')));
  EXPECT_EQ(f.client->state.cache.size(), 16u);
  EXPECT_EQ(f.client->state.cache.front().text, "a");
  EXPECT_EQ(f.client->state.current, 15u);
}

// The window prefix "abc" joins with "xabc" to give "xabc" again. A third entry with that text is
// appended, yet `current` points at the older entry at index 1.
TEST(LongestPrefixMatch, AnOlderEntryWithTheCombinedTextBecomesCurrent) {
  ClientFixture f;
  for (const char* prefix : {"", "xabc"}) ASSERT_TRUE(choose(*f.client, prefix));
  ASSERT_TRUE(choose(*f.client, "abc", false));  // combines into xabc again
  EXPECT_EQ(texts(f.client->state), (std::vector<std::string>{"", "xabc", "xabc"}));
  EXPECT_EQ(f.client->state.current, 1u);
}

TEST(LongestPrefixMatch, AnEncoderErrorChangesNothingButReachability) {
  ClientFixture f;
  ASSERT_TRUE(choose(*f.client, ""));
  ASSERT_TRUE(choose(*f.client, "abc"));
  // Dropping the receiver makes the probe fail, which clears engine_reachable even though the
  // choice itself fails on encoding.
  f.engine.reset();  // the engine side has gone
  auto failed = choose(*f.client, "abc\xff");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant(), orvel::ErrorKind::Variant::InvalidUtf8);
  // The failed encode leaves the cache texts and `current` exactly as they were.
  EXPECT_EQ(texts(f.client->state), (std::vector<std::string>{"", "abc"}));
  EXPECT_EQ(f.client->state.current, 1u);
  EXPECT_FALSE(f.client->engine_reachable);
}

TEST(LookupClientState, MissHitAndNothing) {
  ClientState state;
  test_support::CapturedLog log;
  // An empty state has no current entry and logs nothing.
  EXPECT_EQ(lookup_client_state(state), nullptr);
  EXPECT_TRUE(log.lines().empty());
  state.cache.push_back(
      CacheEntry{"abc\xc3\xa9"
                 "123456789",
                 {},
                 {},
                 {},
                 {}});
  state.current = 1;
  // An index past the end of the cache counts as a miss, which is logged, and gives null rather
  // than an error.
  EXPECT_EQ(lookup_client_state(state), nullptr);
  EXPECT_TRUE(
      log.has_line(std::string("TRACE ") + kStateTarget + " client state =========> cache miss"));
  state.current = 0;
  EXPECT_EQ(lookup_client_state(state), &state.cache[0]);
  // The last ten bytes start inside é: the key starts after it.
  EXPECT_TRUE(
      log.has_line(std::string("TRACE ") + kStateTarget +
                   " client state =========> cache hit:\nindex = 0\nkey = \"...123456789\""))
      << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace orvel_transport

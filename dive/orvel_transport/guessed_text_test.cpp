/*
 * Checks speculative_ids against a table of unstable texts, before and after texts and expected
 * results, and that speculate logs a failure and leaves no ids.
 */
#include "dive/orvel_transport/guessed_text.h"

#include <gtest/gtest.h>

#include "base/test_support/captured_log.h"
#include "dive/orvel_transport/test_support.h"

namespace orvel_transport {
namespace {

struct Case {
  std::string unstable, before, after;
  std::optional<std::string> guessed;  // none: BeforeDoesNotMatch
};

TEST(Speculation, ReplacesTheRestOfBeforeByTheRestOfAfter) {
  const Case cases[] = {
      {"ab", "b", "bcd", "abcd"},
      {"ab", "xb", "bcd", std::nullopt},  // nothing shared, xb not at the end
      {"ab", "", "c", "abc"},
      {"ab", "same", "same", "ab"},                        // both rests empty
      {"foo", "oo", "ar", "far"},                          // shared run empty: oo cut, ar added
      {"a", "abc", "abd", std::nullopt},                   // the unstable text is shorter
      {"x\xc3\xa9", "\xc3\xa9", "\xc3\xa8", "x\xc3\xa8"},  // characters, not bytes, are shared
  };
  testing::ClientFixture f;
  for (const auto& c : cases) {
    // Each unstable text is first encoded, so the pending state holds real ids for it.
    auto encoded = orvel::gpt_encode(f.client->encoder, c.unstable).value();
    PendingEditorState pending("a.py", {}, encoded.ids, f.client->encoder, f.client->engine_sender);
    auto ids = speculative_ids(pending, c.before, c.after);
    if (!c.guessed) {
      ASSERT_FALSE(ids) << c.unstable << c.before;
      EXPECT_EQ(ids.error().variant(), orvel::ErrorKind::Variant::BeforeDoesNotMatch);
      continue;
    }
    ASSERT_TRUE(ids) << c.unstable << c.before;
    // The result is compared with the encoding of the expected text rather than with fixed ids.
    EXPECT_EQ(*ids, orvel::gpt_encode(f.client->encoder, *c.guessed).value().ids) << *c.guessed;
  }
}

TEST(Speculation, AFailureIsLoggedAndLeavesNoSpeculativeIds) {
  testing::ClientFixture f;
  test_support::CapturedLog log;
  PendingEditorState pending("a.py", {}, {testing::id("ab")}, f.client->encoder,
                             f.client->engine_sender);
  // The "xb" before matches the failing table case, so speculative stays unset; the next call,
  // with "b", succeeds and sets it.
  speculate(pending, "xb", "bcd");
  EXPECT_FALSE(pending.speculative);
  EXPECT_EQ(
      log.containing("Failed to encode speculative string: Error(BeforeDoesNotMatch, ").size(), 1u);
  speculate(pending, "b", "bcd");
  EXPECT_TRUE(pending.speculative);
}

}  // namespace
}  // namespace orvel_transport

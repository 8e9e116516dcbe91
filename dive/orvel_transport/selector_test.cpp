/*
 * Tests the selection in two ways: with hand-made candidate lists given to the two selection
 * steps, and end to end through find_engine_completions on small trees. classic and line build
 * candidates from a plain probability by storing its log. Selection makes a client whose current
 * entry comes from two longest-prefix choices, so a test can fill that entry's tree with add_path
 * and then call find. The suffix rule and the JSON and debug forms of completions are checked as
 * well.
 */
#include "dive/orvel_transport/selector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "base/test_support/captured_log.h"
#include "dive/orvel_transport/longest_prefix_match.h"
#include "dive/orvel_transport/test_support.h"

namespace orvel_transport {
namespace {

using testing::add_path;
using testing::ClientFixture;
using testing::id;

// Storing log(p) means the selection's exp gives p back, up to rounding.
LogCompletion classic(std::string text, double p) {
  return {std::move(text), ClientKind::local_public(), std::log(p), CompletionKind::Classic};
}
LogCompletion line(std::string text, double p = 0.5) {
  return {std::move(text), ClientKind::local_public(), std::log(p), CompletionKind::Line};
}
std::vector<std::string> texts(const std::vector<Completion>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.text);
  return out;
}

TEST(ScoredCompletions, ScoreByLengthPastTheTypedTextAndProbability) {
  // Typed text of 2 bytes; the best log-probability is moved to 0 first.
  auto kept = select_scored_completions(
      {classic("abcd", 0.25),
       classic("a", 0.5),
       classic("ab", 0.125),
       line("abcdef"),
       {"abcdefgh", ClientKind::local_public(), std::log(0.5), CompletionKind::Snippet}},
      2);
  // abcd: 2 * 2 * 0.5 = 2.0; a: p 1.0, d = -1 -> 1.0; ab: 0.25.
  ASSERT_EQ(texts(kept), (std::vector<std::string>{"abcd", "a", "ab"}));
  // The best classic log-probability is that of "a" (0.5), so the shifted p values are 0.5, 1.0
  // and 0.25, which sum to 1.75. The line and snippet candidates are ignored.
  EXPECT_DOUBLE_EQ(kept[0].p, 0.5 / 1.75);
  EXPECT_DOUBLE_EQ(kept[1].p, 1.0 / 1.75);
  EXPECT_DOUBLE_EQ(kept[2].p, 0.25 / 1.75);
  EXPECT_EQ(kept[0].completion_kind, CompletionKind::Classic);
  // Scored completions carry no snippet id and no completion index.
  EXPECT_FALSE(kept[0].snippet_id);
  EXPECT_FALSE(kept[0].completion_index);
}

TEST(ScoredCompletions, TheWalkStopsAtTheFirstScoreBelowTheThreshold) {
  // Scores 5, 0.00009 and 3 (typed text empty: d is the length).
  auto kept = select_scored_completions(
      {classic("a", 5.0 / 5.0), classic("b", 0.00009), classic("c", 3.0 / 5.0)}, 0);
  // The shifted p values are 1, 0.00009 and 0.6. After sorting, "b" comes last and is the first
  // score below kMinScore, so the walk ends there.
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"a", "c"}));
  EXPECT_DOUBLE_EQ(kept[0].p + kept[1].p, 1.0);
}

// Each text is four bytes, so d is 4 and the score is 16 / (i + 1), falling with i. All 25 scores
// are above the threshold, so the cap of twenty is what stops the walk.
TEST(ScoredCompletions, AtMostTwentyAreKeptAndTheySumToOne) {
  std::vector<LogCompletion> many;
  for (int i = 0; i < 25; ++i)
    many.push_back(classic("x" + std::to_string(100 + i), 1.0 / (i + 1)));
  auto kept = select_scored_completions(many, 0);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().text, "x100");
  EXPECT_EQ(kept.back().text, "x119");
  double sum = 0;
  for (const auto& c : kept) sum += c.p;
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(ScoredCompletions, ALogProbabilityThatIsNotANumberEndsTheWalkWithoutBreakingTheSort) {
  // NaN is the largest in the total order, so every shifted p is NaN too.
  auto kept = select_scored_completions(
      {classic("a", 0.5), {"bb", ClientKind::local_public(), NAN, CompletionKind::Classic}}, 0);
  // Every score is NaN and sorts as minus infinity, and the walk stops at the first one, so
  // nothing is kept.
  EXPECT_TRUE(kept.empty());
}

TEST(ScoredCompletions, EqualScoresKeepTheirOrder) {
  // The stable sort keeps the input order for equal scores.
  auto kept = select_scored_completions({classic("b", 0.5), classic("a", 0.5)}, 0);
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"b", "a"}));
}

TEST(LineCompletions, LongestFirstWithoutContainedTexts) {
  auto kept = select_line_completions(
      {line("bar"), line("foo("), classic("zzzzzzzzz", 1), line("foo(bar)")});
  // "bar" and "foo(" both lie inside "foo(bar)". The classic candidate takes no part in line
  // selection.
  EXPECT_EQ(texts(kept), std::vector<std::string>{"foo(bar)"});
  EXPECT_EQ(kept[0].completion_kind, CompletionKind::Line);
  EXPECT_DOUBLE_EQ(kept[0].p, 0.5);  // not renormalised

  // The empty text is contained in "x", so it goes.
  auto empty_inside = select_line_completions({line(""), line("x")});
  EXPECT_EQ(texts(empty_inside), std::vector<std::string>{"x"});
  auto distinct = select_line_completions({line("ab"), line("cde")});
  EXPECT_EQ(texts(distinct), (std::vector<std::string>{"cde", "ab"}));
}

// With 21 lines, which is more than kMaxScored, the containment step is skipped even though each
// shorter run of "a" lies inside the longest one.
TEST(LineCompletions, MoreThanTwentyAreSortedButNotDeduplicated) {
  test_support::CapturedLog log;
  std::vector<LogCompletion> lines;
  for (int i = 0; i < 21; ++i)
    lines.push_back(line(std::string(static_cast<std::size_t>(i + 1), 'a')));
  auto kept = select_line_completions(lines);
  ASSERT_EQ(kept.size(), 21u);
  EXPECT_EQ(kept.front().text.size(), 21u);
  EXPECT_TRUE(log.has_line(
      "WARN orvel_transport::selector Skipping deduplication of dive completions to prevent large "
      "computations (size=21)"));
}

TEST(SuffixRule, OnlyARestOfLineWithContentAllowsPartialCompletions) {
  // A newline before any content gives false, reaching the end without a newline gives true, and
  // the run of quotes, brackets and white space is skipped until "x" is found.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"  )]\nmore", false}, {"  a", true},          {"  )", true},         {"", false},
      {std::nullopt, false}, {"\t\r\"'>`|}x", true}, {"\xc2\xa0\n", false}, {"\n", false},
  };
  for (const auto& [suffix, allows] : cases) {
    EXPECT_EQ(suffix_allows_prefix_suggestions(suffix), allows) << ::testing::PrintToString(suffix);
  }
}

// A client whose current entry was chosen for `prefix`, with the engine's
// tree `tree` stored in it.
struct Selection {
  ClientFixture f;
  Selection(const std::string& prefix, bool omit_prefix = false, bool lines = false,
            std::optional<std::string> suffix = "")
      : f(omit_prefix, lines) {
    // The first choice stores the empty text; the second continues it.
    EXPECT_TRUE(choose_longest_prefix_match(*f.client, {"a.py", "", {}, true}));
    // The suffix given here is stored in the entry, and the omit-prefix rule reads it there.
    EXPECT_TRUE(choose_longest_prefix_match(*f.client, {"a.py", prefix, suffix, true}));
  }
  // Relies on the choices in the constructor having set `current`.
  CacheEntry& entry() { return f.client->state.cache[*f.client->state.current]; }
  FindCompletionsReply find() {
    // The ".py" path picks the language whose tokenizer the traversal uses.
    auto reply = find_engine_completions(*f.client, languages::language_info_for_path("a.py"));
    EXPECT_TRUE(reply);
    return reply.value_or(FindCompletionsReply{});
  }
};

// The reachability check comes before the lookup, so the empty reply comes without any log line.
TEST(FindEngineCompletions, UnreachableEngineGivesTheEmptyReplySilently) {
  Selection s("fo");
  add_path(s.entry().tree, {{"fo", 0.1f}, {"o", 0.1f}});
  s.f.client->engine_reachable = false;
  test_support::CapturedLog log;
  EXPECT_EQ(s.find(), FindCompletionsReply{});
  EXPECT_TRUE(log.lines().empty());
}

TEST(FindEngineCompletions, NoCurrentEntryIsWarned) {
  ClientFixture f;
  // No choice has been made, so reachability is forced on so that the lookup is reached and finds
  // no current entry.
  f.client->engine_reachable = true;
  test_support::CapturedLog log;
  auto reply = find_engine_completions(*f.client, languages::default_language_info());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, FindCompletionsReply{});
  EXPECT_TRUE(
      log.has_line("WARN orvel_transport::client Engine could not access completions "
                   "cache, returning empty results"));
}

TEST(FindEngineCompletions, ALikelyNewlineEndsTheSelectionUnlessLinesAreOn) {
  // 0.5 is below ln 2, while 0.6931472 equals kNewlineLikely and is not below it. Only the first
  // value stops the selection, and only with lines off.
  for (float nll : {0.5f, 0.6931472f}) {
    for (bool lines : {false, true}) {
      Selection s("x = fo", false, lines);
      ASSERT_EQ(s.entry().unstable, std::vector<TokenId>{id(" fo")});
      add_path(s.entry().tree, {{" fo", 0.1f}, {"\n", nll}});
      add_path(s.entry().tree, {{" fo", 0.1f}, {"o", 0.1f}});
      test_support::CapturedLog log;
      auto reply = s.find();
      bool early = nll < 0.6931472f && !lines;
      EXPECT_EQ(log.has_line("INFO orvel_transport::client Returning no orvel completions because "
                             "newline is likely."),
                early);
      if (early) {
        EXPECT_EQ(reply, FindCompletionsReply{});
      } else {
        // old_prefix is the decoded unstable tail " fo", not the whole prefix.
        EXPECT_EQ(reply.old_prefix, " fo");
        EXPECT_FALSE(reply.completions.empty());
      }
    }
  }
}

TEST(FindEngineCompletions, AnswersWithTheTypedTextAndTheRankedCompletions) {
  Selection s("x = fo");
  // Below the root (after "x ="): " fo" then "o" then "(", or " fo" then "\n".
  add_path(s.entry().tree, {{" fo", 0.1f}, {"o", 0.2f}, {"(", 0.3f}});
  add_path(s.entry().tree, {{" fo", 0.1f}, {"\n", 2.0f}});
  add_path(s.entry().tree, {{" bar", 0.1f}});
  test_support::CapturedLog log;
  auto reply = s.find();
  EXPECT_EQ(reply.old_prefix, " fo");
  // " fo" (p 1 after the shift, d = -1) scores 1; " foo" e^-0.2 * 1; " foo("
  // e^-0.5 * 4. " fo\n" cuts to " fo" again and goes as a duplicate.
  EXPECT_EQ(texts(reply.completions), (std::vector<std::string>{" foo(", " fo", " foo"}));
  double sum = 0;
  for (const auto& c : reply.completions) {
    sum += c.p;
    EXPECT_EQ(c.client_kind, ClientKind::local_public());
  }
  // The scored completions are renormalised, so their p add up to 1.
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_TRUE(
      log.has_line("TRACE orvel_transport::client Searching for completions with prefix "
                   "\" fo\""));
  // Each find logs the candidate list and the selected list once each.
  EXPECT_EQ(log.containing("Orvel's results: [LogCompletion { text: ").size(), 1u);
  EXPECT_EQ(log.containing("Orvel's selected completions: [Completion { text: ").size(), 1u);
}

// With omit-prefix on, an absent suffix or one whose line ends before any content leaves only the
// leaf " foo(". The suffix "  x" lets the inner nodes " fo" and " foo" back in.
TEST(FindEngineCompletions, OmittedPrefixSuggestionsFollowTheEntrysSuffix) {
  // An entry made with no suffix (as FireQuery makes them) offers leaves only.
  for (auto [suffix, partial] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                                 {"  x", true},
                                 {"  )\n", false}}) {
    Selection s("x = fo", /*omit_prefix=*/true, false, suffix);
    add_path(s.entry().tree, {{" fo", 0.1f}, {"o", 0.2f}, {"(", 0.3f}});
    auto reply = s.find();
    const std::vector<std::string> expected = partial
                                                  ? std::vector<std::string>{" foo(", " fo", " foo"}
                                                  : std::vector<std::string>{" foo("};
    EXPECT_EQ(texts(reply.completions), expected);
  }
}

// With lines on, the classic walk runs first, so its "x = 1" wins the text-based removal of
// repeats. No Line completion is left in the reply.
TEST(FindEngineCompletions, LineCandidatesComeFirstAndDuplicatesGoToTheFirstWalk) {
  Selection s("", false, /*lines=*/true);
  add_path(s.entry().tree, {{"x", 0.1f}, {" =", 0.1f}, {" 1", 0.1f}, {"\n", 0.1f}});
  auto reply = s.find();
  ASSERT_FALSE(reply.completions.empty());
  // "x = 1" comes from the classic walk first (cut at the newline) and again
  // from the line walk: only the classic one stays.
  EXPECT_EQ(reply.completions[0].text, "x = 1");
  EXPECT_EQ(reply.completions[0].completion_kind, CompletionKind::Classic);
  for (const auto& c : reply.completions) EXPECT_NE(c.completion_kind, CompletionKind::Line);
}

// Line completions are placed before the scored ones, so the line candidate leads and the classic
// leaf "x = 1 " follows it.
TEST(FindEngineCompletions, ALineCandidateLeadsTheReply) {
  // Leaves only, so that the inner node "x = 1" is no classic candidate.
  Selection s("", /*omit_prefix=*/true, /*lines=*/true, std::nullopt);
  add_path(s.entry().tree, {{"x", 0.1f}, {" =", 0.1f}, {" 1", 0.1f}, {" ", 0.1f}, {"\n", 0.1f}});
  auto reply = s.find();
  ASSERT_GE(reply.completions.size(), 2u);
  EXPECT_EQ(reply.completions[0].text, "x = 1");
  EXPECT_EQ(reply.completions[0].completion_kind, CompletionKind::Line);
  EXPECT_EQ(reply.completions[1].text, "x = 1 ");
}

// Keys follow the field order. Absent optional fields and a non-finite p serialise as null. A
// ClientKind variant with no nested value becomes a bare string, while Local nests its inner kind
// as an object.
TEST(CompletionJson, KeysInOrderKindsAndNonFiniteP) {
  Completion c{"foo",
               Uuid{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0, 1, 2, 3, 4, 5, 6, 7},
               3,
               ClientKind::local_public(),
               CompletionKind::Line,
               1.0};
  EXPECT_EQ(
      to_json(c).dump(),
      R"({"text":"foo","snippet_id":"01234567-89ab-cdef-0001-020304050607","completion_index":3,)"
      R"("client_kind":{"Local":"Public"},"completion_kind":"Line","p":1.0})");
  Completion bare{"x", {}, {}, ClientKind{ClientKind::Variant::RemoteV2}, {}, NAN};
  EXPECT_EQ(
      to_json(FindCompletionsReply{"fo", {bare}}).dump(),
      R"({"old_prefix":"fo","completions":[{"text":"x","snippet_id":null,)"
      R"("completion_index":null,"client_kind":"RemoteV2","completion_kind":null,"p":null}]})");
  EXPECT_EQ(debug(LogCompletion{"foo", ClientKind::local_public(), -0.25, CompletionKind::Classic}),
            "LogCompletion { text: \"foo\", client_kind: Some(Local(Public)), log_p: -0.25, "
            "completion_kind: Classic }");
}

}  // namespace
}  // namespace orvel_transport

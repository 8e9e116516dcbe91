/*
 * Unit tests for the one-shot callback (call, drop, move and assignment), the release of a dropped
 * request's captures, the shared epoch counter, the conversion of outputs to results, and
 * PartialPrefix::keep_last.
 */
#include "dive/cpu_model/user_thread/work_request.h"

#include <gtest/gtest.h>

#include "base/panic/panic.h"

namespace cpu_model::user_thread {
namespace {

// A one-entry score vector lets each result be traced back to the output it came from.
CpuWorkOutput output_with_score(float score) {
  return CpuWorkOutput{{}, std::make_shared<const std::vector<float>>(1, score)};
}

TEST(OnDone, ACallRunsTheCompletionOnceAndNeverTheDropAction) {
  int done = 0;
  int dropped = 0;
  {
    OnDone on_done([&](WorkOutputs outputs) { done += static_cast<int>(outputs.size()); },
                   [&] { ++dropped; });
    EXPECT_TRUE(on_done);
    on_done(WorkOutputs(2));
    EXPECT_FALSE(on_done);
    // run_catching_panics returns false here because the second call panics.
    EXPECT_FALSE(panic_support::run_catching_panics([&] { on_done(WorkOutputs(1)); }));
  }
  EXPECT_EQ(done, 2);
  EXPECT_EQ(dropped, 0);
}

TEST(OnDone, DroppingAnUncalledCallbackRunsItsDropActionOnce) {
  int dropped = 0;
  {
    OnDone a([](WorkOutputs) {}, [&] { ++dropped; });
    // After the two moves, only c owns the drop action, and it runs once when c is destroyed at
    // the end of the scope.
    OnDone b(std::move(a));  // a moved-from callback drops nothing
    OnDone c;
    c = std::move(b);
  }
  EXPECT_EQ(dropped, 1);
}

TEST(OnDone, AssigningOverAnUncalledCallbackDropsIt) {
  int first = 0;
  OnDone a([](WorkOutputs) {}, [&] { ++first; });
  a = OnDone([](WorkOutputs) {});
  EXPECT_EQ(first, 1);
}

TEST(WorkRequest, DroppingAnUnansweredRequestReleasesWhatItsCompletionHolds) {
  auto record = std::make_shared<int>(7);
  auto prefix = std::make_shared<const PartialPrefix>(PartialPrefix{{1, 2}, 0});
  std::weak_ptr<int> record_seen = record;
  std::weak_ptr<const PartialPrefix> prefix_seen = prefix;
  {
    CpuRequest request;
    request.inputs.push_back(CpuWorkItem{{}, {2}, prefix, 0});
    request.on_done =
        OnDone([record = std::move(record), prefixes = std::vector{prefix}](WorkOutputs) {});
    // Only the work item and the completion's captured vector still hold the prefix. Destroying
    // the uncalled request must free it along with the record.
    prefix.reset();
    EXPECT_FALSE(record_seen.expired());
  }
  EXPECT_TRUE(record_seen.expired());
  EXPECT_TRUE(prefix_seen.expired());
}

TEST(QueryEpoch, EachRequestGivesUpAllEarlierOnesTheMomentItIsMade) {
  QueryEpoch epoch;
  StillWanted first = epoch.advance();
  EXPECT_TRUE(first());
  StillWanted second = epoch.advance();
  EXPECT_FALSE(first());
  EXPECT_TRUE(second());
  // Copies of the epoch share its counter.
  QueryEpoch same = epoch;
  StillWanted third = same.advance();
  EXPECT_FALSE(second());
  EXPECT_TRUE(third());
  // Three advances were made across both copies, so the counter reads 3.
  EXPECT_EQ(epoch.current(), 3u);
}

TEST(ToStepResults, PresentOutputsBecomeResultsInInputOrderWithTheirPrefixes) {
  std::vector<std::shared_ptr<const PartialPrefix>> prefixes;
  for (std::uint32_t i = 0; i < 4; ++i) {
    prefixes.push_back(std::make_shared<const PartialPrefix>(PartialPrefix{{i}, i}));
  }
  // Entries 0 and 2 stay absent and give no results.
  WorkOutputs outputs(4);
  outputs[1] = output_with_score(1.5f);
  outputs[3] = output_with_score(3.5f);
  auto results = to_step_results(std::move(outputs), prefixes);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].prefix, prefixes[1]);
  EXPECT_EQ((*results[0].logits)[0], 1.5f);
  EXPECT_EQ(results[1].prefix, prefixes[3]);
  EXPECT_EQ((*results[1].logits)[0], 3.5f);
  EXPECT_FALSE(results[0].top.has_value());
}

TEST(ToStepResults, AnOutputCountOtherThanTheInputCountStopsTheThread) {
  std::vector<std::shared_ptr<const PartialPrefix>> prefixes(2);
  EXPECT_FALSE(
      panic_support::run_catching_panics([&] { (void)to_step_results(WorkOutputs(3), prefixes); }));
}

TEST(PartialPrefix, KeepLastMovesTheStartPastTheDroppedTokens) {
  struct Case {
    std::vector<TokenId> tokens;
    std::size_t n;
    PartialPrefix expected;
  } cases[] = {
      {{1, 2, 3, 4}, 2, {{3, 4}, 12}},
      {{1, 2, 3, 4}, 4, {{1, 2, 3, 4}, 10}},
      {{1, 2}, 5, {{1, 2}, 10}},
      {{1, 2}, 0, {{}, 12}},
  };
  for (const auto& c : cases) {
    PartialPrefix p{c.tokens, 10};
    p.keep_last(c.n);
    EXPECT_EQ(p, c.expected);
  }
}

}  // namespace
}  // namespace cpu_model::user_thread

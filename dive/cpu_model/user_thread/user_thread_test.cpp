/*
 * Tests the user thread from query to tree through a fake CPU side. The fake records the context
 * requests, CPU requests and trees the record sends, and answers requests with scores that favour
 * chosen tokens. Most tests feed a query with handle_user_message, complete requests by calling
 * their on_done, and then check what went out and the fields of the locked record. Two tests build
 * a UserState by hand and call apply_step_results directly to check how beams pair with results
 * and which beams survive. Two others finish work on a separate thread while the test holds the
 * lock.
 */
#include "dive/cpu_model/user_thread/user_thread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "dive/cpu_model/user_thread/driver.h"
#include "dive/cpu_model/user_thread/testing/fake_cpu_side.h"
#include "dive/cpu_model/user_thread/testing/test_support.h"

namespace cpu_model::user_thread {
namespace {

using Ids = std::vector<TokenId>;
using test_support::CapturedLog;
using testing::FakeCpuSide;
using testing::scores_favouring;

// Builds a tagged editor state: stable tokens from index `start`, unstable tokens, and the tag's
// sender time offset. The default path "main.py" is what yields language id 1 in the first test.
UserMessage query(Ids stable, std::uint64_t start = 0, Ids unstable = {}, std::int64_t offset = 0,
                  std::string path = "main.py") {
  return Tagged<EditorState>{EditorState{std::move(path), PartialPrefix{std::move(stable), start},
                                         std::move(unstable), std::nullopt},
                             Tag{offset}};
}

TEST(UserThread, AQuerySendsItsPrefixThenOneItemPerBeamAndTreesFromTheSecondToken) {
  FakeCpuSide cpu;
  // The first expansion below yields three beams, so the first config argument sets the beam
  // count.
  auto record = UserThread::create(cpu.config(3, 16));
  handle_user_message(record, query({1, 2, 3}, 7, {}, 42));
  auto context = cpu.context_requests();
  ASSERT_EQ(context.size(), 1u);
  // A fresh query first goes to the context evaluator as one input, and no beam is past the prefix
  // yet, so the depth is 0.
  EXPECT_EQ(context[0].depth, 0u);
  ASSERT_EQ(context[0].inputs.size(), 1u);
  EXPECT_EQ(context[0].inputs[0].tokens, (Ids{1, 2, 3}));
  EXPECT_EQ(*context[0].inputs[0].prefix, (PartialPrefix{{1, 2, 3}, 7}));
  EXPECT_EQ(context[0].inputs[0].language_id, 1);  // "Python" in the model's list
  EXPECT_TRUE(cpu.trees().empty());

  // First expansion: three beams, one item each; still no tree (n = 1).
  WorkOutputs out;
  // The context answer favours 50, 60 and 70, and each becomes one beam one token past the prefix,
  // e.g. {1, 2, 3} + 50.
  out.push_back(
      CpuWorkOutput{{ContextPiece{{1, 2, 3}, nullptr, 0}}, scores_favouring({50, 60, 70})});
  context[0].on_done(std::move(out));
  auto step = cpu.cpu_requests();
  ASSERT_EQ(step.size(), 1u);
  EXPECT_EQ(step[0].depth, 1u);
  ASSERT_EQ(step[0].inputs.size(), 3u);
  std::vector<Ids> tokens;
  for (const auto& item : step[0].inputs) {
    EXPECT_EQ(item.tokens.size(), 1u);
    EXPECT_EQ(item.context.size(), 1u);
    tokens.push_back(item.prefix->tokens);
  }
  EXPECT_EQ(tokens, (std::vector<Ids>{{1, 2, 3, 50}, {1, 2, 3, 60}, {1, 2, 3, 70}}));
  EXPECT_TRUE(cpu.trees().empty());
  // This is the latest request. Once it is answered, the next step sends a depth-2 request, which
  // advances the epoch, so the check at 209 is false.
  EXPECT_TRUE(step[0].still_wanted());

  // Second expansion: the first tree goes out.
  step[0].on_done(FakeCpuSide::outputs_for(step[0], scores_favouring({80, 90})));
  EXPECT_FALSE(step[0].still_wanted());
  auto trees = cpu.trees();
  ASSERT_EQ(trees.size(), 1u);
  // The tree carries the query's tag offset (42) and its prefix, not a beam's tokens.
  EXPECT_EQ(trees[0].tag.sender_time_offset, 42);
  EXPECT_EQ(trees[0].content.prefix, (PartialPrefix{{1, 2, 3}, 7}));
  const TokenTree& tree = trees[0].content.tree;
  EXPECT_EQ(tree.nll, 0.0f);
  EXPECT_EQ(tree.children.size(), 8u);
  EXPECT_EQ(tree.children.at(50).children.size(), 8u);
  // Token 50 was favoured more than 60, which shows as a lower nll under the root.
  EXPECT_LT(tree.children.at(50).nll, tree.children.at(60).nll);
  auto next = cpu.cpu_requests();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].depth, 2u);
}

TEST(UserThread, NoRequestOnceTheBeamsReachMaxGeneratedButTheTreeStillGoesOut) {
  FakeCpuSide cpu;
  // Two generated tokens is the limit. The context answer puts the beams one token past the prefix
  // and the step answer puts them two past, so the tree still goes out but no request follows.
  auto record = UserThread::create(cpu.config(2, 2));
  handle_user_message(record, query({5}));
  cpu.answer_context(scores_favouring({10, 11}));
  cpu.answer_step(scores_favouring({12}));
  EXPECT_EQ(cpu.trees().size(), 1u);
  EXPECT_TRUE(cpu.cpu_requests().empty());
  EXPECT_TRUE(cpu.context_requests().empty());
  // Both the context result list and the step result list changed the beams, so both are kept.
  EXPECT_EQ(record->lock()->history.size(), 2u);
}

TEST(UserThread, TheHistoryKeepsTheNewest300ResultLists) {
  FakeCpuSide cpu;
  // A max_generated of 1000 keeps the search going for all 300 steps.
  auto record = UserThread::create(cpu.config(1, 1000));
  handle_user_message(record, query({5}));
  cpu.answer_context(scores_favouring({10}));
  std::vector<PartialPrefix> answered;
  Logits scores = scores_favouring({10});
  for (int i = 0; i < 300; ++i) {
    auto requests = cpu.cpu_requests();
    ASSERT_EQ(requests.size(), 1u);
    answered.push_back(*requests[0].inputs[0].prefix);
    requests[0].on_done(FakeCpuSide::outputs_for(requests[0], scores, false));
  }
  // 301 lists changed the beams (one context answer and 300 steps). The cap of 300 drops only the
  // oldest, so the front is the first step's list.
  auto locked = record->lock();
  ASSERT_EQ(locked->history.size(), 300u);
  // The context answer (the oldest) is gone; the newest is the last step's.
  EXPECT_EQ(*locked->history.front()[0].prefix, answered[0]);
  EXPECT_EQ(*locked->history.back()[0].prefix, answered.back());
}

// The beam is tokens {1, 2} from index 4, covering positions 4 and 5. A result pairs only when it
// covers position 5 last with the same tokens there.
TEST(UserThread, PairingNeedsTheResultToEndWhereTheBeamEnds) {
  auto query_ptr = std::make_shared<const UserQuery>(UserQuery{PartialPrefix{{1, 2}, 4}, 0, {}, 0});
  auto make_state = [&] {
    UserState state;
    state.query = query_ptr;
    state.beams = {Beam{{1, 2}, 4, {}, query_ptr, 0.0f}};
    state.tree.nll = 0.0f;
    state.beam_count = 3;
    return state;
  };
  auto result = [](Ids tokens, std::uint64_t start, TokenId favourite) {
    StepResult r;
    r.contexts = {ContextPiece{tokens, nullptr, 0}};
    r.logits = scores_favouring({favourite});
    r.prefix = std::make_shared<const PartialPrefix>(PartialPrefix{std::move(tokens), start});
    return r;
  };
  struct Case {
    const char* name;
    std::vector<StepResult> results;
    std::optional<TokenId> first_token;
  };
  std::vector<Case> cases;
  // {1} from 4 ends at position 4, {1, 2, 3} ends at 6, and {1, 3} disagrees at position 5, so
  // none of them pair.
  cases.push_back({"ends earlier", {result({1}, 4, 9)}, std::nullopt});
  cases.push_back({"ends later", {result({1, 2, 3}, 4, 9)}, std::nullopt});
  cases.push_back({"differs", {result({1, 3}, 4, 9)}, std::nullopt});
  // {0, 1, 2} from 3 covers positions 3 to 5, and its tokens at 4 and 5 are the beam's, so it
  // pairs and token 9 is taken.
  cases.push_back({"starts earlier, same end", {result({0, 1, 2}, 3, 9)}, 9});
  // Both results end at position 5 with token 2 there. The first one listed wins, so 7 is taken
  // and 8 is not.
  cases.push_back({"the first of two matching", {result({1, 2}, 4, 7), result({2}, 5, 8)}, 7});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserState state = make_state();
    bool changed = apply_step_results(state, c.results);
    EXPECT_EQ(changed, c.first_token.has_value());
    if (c.first_token) {
      EXPECT_EQ(state.beams[0].tokens.back(), *c.first_token);
    } else {
      EXPECT_EQ(state.beams.size(), 1u);
      EXPECT_TRUE(state.tree.children.empty());
    }
  }
}

// Both beams score -1 and both results rank 40 and 41 equally highest. That gives four equal best
// candidates, and with three kept, the tie keeps beam order and then token order.
TEST(UserThread, TheBestBeamsStayAndEqualScoresKeepTheirOrder) {
  auto q = std::make_shared<const UserQuery>(UserQuery{PartialPrefix{{1}, 0}, 0, {}, 0});
  UserState state;
  state.query = q;
  state.tree.nll = 0.0f;
  state.beam_count = 3;
  // Two beams one token past the prefix; their results have equal scores
  // over tokens 40 and 41 and lower elsewhere.
  state.beams = {Beam{{1, 20}, 0, {}, q, -1.0f}, Beam{{1, 21}, 0, {}, q, -1.0f}};
  std::vector<StepResult> results;
  for (TokenId last : {20u, 21u}) {
    StepResult r;
    r.contexts = {ContextPiece{{1, last}, nullptr, 0}};
    std::vector<float> x(process_vocabulary().size(), 0.0f);
    x[40] = 5.0f;
    x[41] = 5.0f;
    r.logits = std::make_shared<const std::vector<float>>(std::move(x));
    r.prefix = std::make_shared<const PartialPrefix>(PartialPrefix{{1, last}, 0});
    results.push_back(std::move(r));
  }
  ASSERT_TRUE(apply_step_results(state, results));
  std::vector<Ids> kept;
  for (const auto& b : state.beams) kept.push_back(b.tokens);
  EXPECT_EQ(kept, (std::vector<Ids>{{1, 20, 40}, {1, 20, 41}, {1, 21, 40}}));
}

// While the test holds the lock, the CPU-side thread cannot take it. The current request's results
// wait in the inbox, and no step runs yet (340).
TEST(UserThread, ResultsThatArriveWhileTheRecordIsBusyAreAppliedWhenItIsFree) {
  CapturedLog log;
  FakeCpuSide cpu;
  auto record = UserThread::create(cpu.config(1, 16));
  handle_user_message(record, query({5}));
  auto context = cpu.context_requests();
  ASSERT_EQ(context.size(), 1u);
  {
    auto locked = record->lock();
    // The CPU side finishes the current request meanwhile, on its own thread.
    std::thread cpu_thread([&] {
      WorkOutputs out;
      out.push_back(CpuWorkOutput{{ContextPiece{{5}, nullptr, 0}}, scores_favouring({10})});
      context[0].on_done(std::move(out));
    });
    cpu_thread.join();
    EXPECT_TRUE(cpu.cpu_requests().empty());
  }
  // Letting go of the record applied them: the search goes on.
  EXPECT_EQ(cpu.cpu_requests().size(), 1u);
  EXPECT_TRUE(log.messages(logging::Level::Warn, "cpu_model::user_thread").empty());
}

TEST(UserThread, AnOutdatedResultThatFindsTheRecordBusyIsDropped) {
  CapturedLog log;
  FakeCpuSide cpu;
  auto record = UserThread::create(cpu.config(1, 16));
  // The second query advances the epoch, so the first context request is no longer wanted.
  handle_user_message(record, query({5}));
  auto old_request = cpu.context_requests();
  handle_user_message(record, query({6}));
  ASSERT_EQ(old_request.size(), 1u);
  EXPECT_FALSE(old_request[0].still_wanted());
  {
    auto locked = record->lock();
    std::thread cpu_thread([&] {
      WorkOutputs out;
      out.push_back(CpuWorkOutput{{ContextPiece{{5}, nullptr, 0}}, scores_favouring({10})});
      // An outdated result that finds the lock taken is not queued. It is logged and dropped, so
      // no step follows it.
      old_request[0].on_done(std::move(out));
    });
    cpu_thread.join();
  }
  EXPECT_EQ(
      log.messages(logging::Level::Warn, "cpu_model::user_thread"),
      std::vector<std::string>{"An update was dropped because we couldn't acquire the lock."});
  EXPECT_TRUE(cpu.cpu_requests().empty());
}

// NaN scores give no candidate. run_catching_panics returning true shows that nothing panicked,
// and the record keeps its single beam and empty history.
TEST(UserThread, ScoresThatAreNotFiniteEndTheSearchWithoutStoppingTheThread) {
  FakeCpuSide cpu;
  auto record = UserThread::create(cpu.config(3, 16));
  handle_user_message(record, query({5}));
  auto nan = std::make_shared<const std::vector<float>>(process_vocabulary().size(),
                                                        std::numeric_limits<float>::quiet_NaN());
  bool completed = panic_support::run_catching_panics([&] { cpu.answer_context(nan); });
  EXPECT_TRUE(completed);
  EXPECT_TRUE(cpu.cpu_requests().empty());
  auto locked = record->lock();
  EXPECT_EQ(locked->state.beams.size(), 1u);
  EXPECT_TRUE(locked->history.empty());
}

TEST(UserThread, AClientThatNoLongerTakesTreesClosesTheLink) {
  FakeCpuSide cpu;
  auto record = UserThread::create(cpu.config(1, 16));
  handle_user_message(record, query({5}));
  cpu.answer_context(scores_favouring({10}));
  *cpu.refuse = true;
  cpu.answer_step(scores_favouring({11}));
  EXPECT_TRUE(record->lock()->closed);
  // The failing step still sent its request; its results are neither kept
  // nor followed by another step.
  cpu.answer_step(scores_favouring({12}));
  EXPECT_TRUE(cpu.cpu_requests().empty());
  // The answer at 395 arrives after closed is set, so it adds nothing to the history, which keeps
  // the lists from 389 and 391.
  EXPECT_EQ(record->lock()->history.size(), 2u);
}

TEST(UserThread, ChannelsThatAreGoneAreLogged) {
  CapturedLog log;
  FakeCpuSide cpu;
  auto config = cpu.config(1, 16);
  { auto gone = std::move(cpu.context.second); }
  auto record = UserThread::create(std::move(config));
  handle_user_message(record, query({5}));
  EXPECT_EQ(log.messages(logging::Level::Error, "cpu_model::user_thread"),
            std::vector<std::string>{"GPU channel dead"});
}

}  // namespace
}  // namespace cpu_model::user_thread

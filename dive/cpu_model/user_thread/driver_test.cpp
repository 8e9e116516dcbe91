/*
 * Exercises the user thread's driver against a fake CPU side and, where time matters, a fake
 * clock, then reads back the locked record, the requests the fake received and the log lines. Each
 * test builds its own record. Requests the driver sends stay queued in the fake until the test
 * answers them with answer_context or answer_step, so every test sends a query first and answers
 * it afterwards. The last two tests run the fold and the timer on real threads and join them, so
 * they finish only if shutdown reaches both.
 */
#include "dive/cpu_model/user_thread/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/test_support/captured_log.h"
#include "dive/cpu_model/user_thread/testing/fake_cpu_side.h"
#include "dive/cpu_model/user_thread/testing/test_support.h"

namespace cpu_model::user_thread {
namespace {

using Ids = std::vector<TokenId>;
using test_support::CapturedLog;
using testing::FakeClock;
using testing::FakeCpuSide;
using testing::scores_favouring;
using namespace std::chrono_literals;

// Builds a query with tag 0 and no speculative continuation; the default path ends in .py.
UserMessage query(Ids stable, std::uint64_t start = 0, Ids unstable = {},
                  std::string path = "main.py") {
  return Tagged<EditorState>{EditorState{std::move(path), PartialPrefix{std::move(stable), start},
                                         std::move(unstable), std::nullopt},
                             Tag{0}};
}

TEST(Driver, AQueryHoldsBackTheLastTypedTokensAndCutsItsPrefix) {
  struct Case {
    const char* name;
    Ids stable;
    std::uint64_t start;
    Ids unstable;
    std::uint64_t context_length;
    PartialPrefix prefix;
    Ids typed;
  };
  // All unstable tokens but the last two join the stable ones, and the result is then cut to its
  // last context_length tokens. In the fourth case, {1..5} plus 6 is six tokens starting at 10;
  // cut to three, that is {4, 5, 6} starting at 13, with {7, 8} held back. An empty result is
  // replaced by a one-token prefix. In the last case the 250 tokens are cut to 204, so start_index
  // becomes 250 - 204 = 46.
  const std::vector<Case> cases = {
      {"three unstable", {1, 2}, 0, {7, 8, 9}, 200, {{1, 2, 7}, 0}, {8, 9}},
      {"one unstable", {1, 2}, 0, {7}, 200, {{1, 2}, 0}, {7}},
      {"none unstable", {1, 2}, 0, {}, 200, {{1, 2}, 0}, {}},
      {"longer than the context", {1, 2, 3, 4, 5}, 10, {6, 7, 8}, 3, {{4, 5, 6}, 13}, {7, 8}},
      {"nothing at all", {}, 4, {}, 200, {{198}, 4}, {}},
      {"only typed tokens", {}, 0, {7, 8}, 200, {{198}, 0}, {7, 8}},
      // The caches keep room for the whole search: 220 - 16 tokens at most.
      {"context length past the caches", Ids(250, 5), 0, {}, 1000, {Ids(204, 5), 46}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCpuSide cpu;
    auto record = UserThread::create(cpu.config(3, 16, c.context_length));
    handle_user_message(record, query(c.stable, c.start, c.unstable));
    auto locked = record->lock();
    const UserQuery& q = *locked->state.query;
    EXPECT_EQ(q.prefix, c.prefix);
    EXPECT_EQ(q.typed_tokens, c.typed);
    // A fresh search has a single beam equal to the cut prefix, and its root scores 0.
    ASSERT_EQ(locked->state.beams.size(), 1u);
    EXPECT_EQ(locked->state.beams[0].tokens, c.prefix.tokens);
    EXPECT_EQ(locked->state.beams[0].start_index, c.prefix.start_index);
    EXPECT_EQ(locked->state.tree.nll, 0.0f);
    EXPECT_EQ(locked->state.beam_count, 3u);
  }
}

// As the cases show, a backslash path still yields its .rs extension. A dotfile, a trailing dot,
// '..', a name with no dot, an unknown extension, an empty path and a language missing from the
// model's list all fall back to 9.
TEST(Driver, TheLanguageIdComesFromTheFileExtension) {
  const std::vector<std::string> model = {"Rust", "Python", "Go"};
  const std::vector<std::string> without_python = {"Rust", "Go"};
  struct Case {
    const char* path;
    const std::vector<std::string>* languages;
    std::int32_t id;
  };
  const std::vector<Case> cases = {
      {"src/app.py", &model, 1},
      {"C:\\work\\lib.rs", &model, 0},
      {"src/app.py", &without_python, 9},
      {"Makefile", &model, 9},
      {".bashrc", &model, 9},
      {"src/..", &model, 9},
      {"notes.", &model, 9},
      {"data.unknownext", &model, 9},
      {"", &model, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_id_for_path(c.path, *c.languages), c.id) << c.path;
  }
}

TEST(Driver, ATickForgetsTheSearchOnlyAfterSixtyIdleSeconds) {
  FakeClock clock;
  FakeCpuSide cpu;
  auto record = UserThread::create(cpu.config(1, 16), clock);
  handle_user_message(record, query({5, 6}));
  // Answering the context request puts one cached result in the history.
  cpu.answer_context(scores_favouring({10}));
  ASSERT_EQ(record->lock()->history.size(), 1u);

  clock.advance(59s);
  handle_user_message(record, Tick{});
  EXPECT_EQ(record->lock()->history.size(), 1u);
  clock.advance(1s);
  handle_user_message(record, Tick{});  // exactly 60 seconds is not more
  EXPECT_EQ(record->lock()->history.size(), 1u);
  clock.advance(1s);
  // One second past the 60-second idle period, the tick clears the history, empties the root beam
  // and marks the tree unscored.
  handle_user_message(record, Tick{});
  {
    auto locked = record->lock();
    EXPECT_TRUE(locked->history.empty());
    EXPECT_TRUE(locked->state.beams[0].tokens.empty());
    EXPECT_EQ(locked->state.tree.nll, kUnscoredNll);
  }
  // A query that would have continued the old search replays nothing.
  CapturedLog log;
  // Takes out the step requests still queued in the fake from the first search.
  cpu.cpu_requests();
  handle_user_message(record, query({5, 6, 10}));
  EXPECT_EQ(log.messages(logging::Level::Debug, "cpu_model::user_thread"),
            std::vector<std::string>{"Received user query, applied 0 cached updates (took 0 ms)."});
  // With no history to replay, the query starts over with a fresh context request.
  EXPECT_EQ(cpu.context_requests().size(), 1u);
}

TEST(Driver, AQueryThatContinuesAnEarlierOneReplaysItsResults) {
  FakeClock clock;
  FakeCpuSide cpu;
  // With three beams, the context answer makes [5 6 10], [5 6 11] and [5 6 12], and the step
  // answer extends them; both results land in the history.
  auto record = UserThread::create(cpu.config(3, 16), clock);
  handle_user_message(record, query({5, 6}));
  cpu.answer_context(scores_favouring({10, 11, 12}));
  cpu.answer_step(scores_favouring({20, 21}));
  ASSERT_EQ(cpu.cpu_requests().size(), 1u);  // the third step, left unanswered

  // The user typed token 11: the beam [5 6 11] was evaluated already.
  CapturedLog log;
  // Typing 11 continues the earlier search, so its one cached update is replayed instead of the
  // context being evaluated again.
  handle_user_message(record, query({5, 6, 11}));
  EXPECT_EQ(log.messages(logging::Level::Debug, "cpu_model::user_thread"),
            std::vector<std::string>{"Received user query, applied 1 cached updates (took 0 ms)."});
  EXPECT_TRUE(cpu.context_requests().empty());
  auto step = cpu.cpu_requests();
  ASSERT_EQ(step.size(), 1u);
  // The replay leaves the search one step deep, so the next step asked for is at depth 1 and grows
  // beams that start with 5 6 11.
  EXPECT_EQ(step[0].depth, 1u);
  for (const auto& item : step[0].inputs) {
    EXPECT_EQ(Ids(item.prefix->tokens.begin(), item.prefix->tokens.begin() + 3), (Ids{5, 6, 11}));
  }
  auto locked = record->lock();
  // The replayed step's scores fill the root's children, which is why 20 is already there.
  EXPECT_EQ(locked->state.tree.children.size(), 8u);
  EXPECT_TRUE(locked->state.tree.children.contains(20));
}

TEST(Driver, ReplayedResultsThatWouldOverrunTheCachesAreNotUsed) {
  FakeCpuSide cpu;
  auto record = UserThread::create(cpu.config(1, 16));
  // A context of 200 tokens with a beam grown by 6 typed tokens in a row: a
  // search from there would need 200 + 6 + 16 positions.
  Ids prefix(200, 7);
  handle_user_message(record, query(prefix));
  auto context = cpu.context_requests();
  ASSERT_EQ(context.size(), 1u);
  WorkOutputs out;
  // Answers the context by hand, passing the prefix back as a single piece.
  out.push_back(CpuWorkOutput{{ContextPiece{prefix, nullptr, 0}}, scores_favouring({30})});
  context[0].on_done(std::move(out));
  // Five answered steps add five tokens, so the pending step sees 200 + 5 = 205 context positions.
  for (int i = 0; i < 5; ++i) cpu.answer_step(scores_favouring({30}));
  auto pending = cpu.cpu_requests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(context_positions(pending[0].inputs[0].context), 205u);

  // The user typed those six tokens; the prefix moved on by as many.
  CapturedLog log;
  Ids typed = prefix;
  typed.insert(typed.end(), 6, 30);
  // The client's prefix is now the last 200 of the 206 tokens, starting at 6. Continuing the
  // cached search would need 222 positions, more than the 220 the caches hold, so nothing is
  // replayed and a new context request goes out.
  handle_user_message(record, query(Ids(typed.begin() + 6, typed.end()), 6));
  EXPECT_EQ(log.messages(logging::Level::Debug, "cpu_model::user_thread"),
            std::vector<std::string>{"Received user query, applied 0 cached updates (took 0 ms)."});
  EXPECT_EQ(cpu.context_requests().size(), 1u);
}

TEST(Driver, TheFoldShutsTheLinkDownWhenTheClientStopsTakingTrees) {
  CapturedLog log;
  FakeCpuSide cpu;
  auto record = UserThread::create(cpu.config(1, 2));
  auto [tx, rx] = user_message_channel();
  auto shutdown = std::make_shared<ShutdownSignal>();
  // The lambda is mutable so that the moved-in receiver can be moved on into the fold; record and
  // shutdown are taken by reference from the test.
  std::thread fold(
      [&, rx = std::move(rx)]() mutable { user_query_fold(std::move(rx), record, shutdown); });
  // A first search delivers its tree; the client is gone for the second.
  ASSERT_TRUE(tx.send(query({5})));
  // Wait until the driver sent the context request.
  std::vector<ContextRequest> context;
  // Spins until the fold, running on its own thread, has sent the context request.
  while (context.empty()) {
    context = cpu.context_requests();
    std::this_thread::yield();
  }
  WorkOutputs out;
  out.push_back(CpuWorkOutput{{ContextPiece{{5}, nullptr, 0}}, scores_favouring({10})});
  context[0].on_done(std::move(out));
  *cpu.refuse = true;
  cpu.answer_step(scores_favouring({11}));  // the failing delivery runs here
  // The fold does not see the failed delivery until it handles its next message.
  EXPECT_FALSE(shutdown->completed());
  // The next message of either kind ends the driver.
  ASSERT_TRUE(tx.send(Tick{}));
  fold.join();
  EXPECT_TRUE(shutdown->completed());
  EXPECT_EQ(
      log.messages(logging::Level::Info, "cpu_model::user_thread"),
      std::vector<std::string>{"Shutting down connection due to ShouldCloseConnection::Yes."});
  // The timer ends with the driver.
  user_thread_timer(tx, shutdown, 1h);
}

TEST(Driver, TheTimerTicksAtAFixedPeriodUntilShutDown) {
  auto [tx, rx] = user_message_channel();
  auto shutdown = std::make_shared<ShutdownSignal>();
  // The timer gets its own copy of the sender.
  std::thread timer([&, tx = tx] { user_thread_timer(tx, shutdown, 5ms); });
  for (int i = 0; i < 3; ++i) {
    auto message = rx.recv();
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::holds_alternative<Tick>(*message));
  }
  // Completing the signal lets the timer return, so join does not block.
  shutdown->complete();
  timer.join();
}

}  // namespace
}  // namespace cpu_model::user_thread

/*
 * Drives a ContextEvaluator with a FakeClock, a FakeCpu and an Asker. FakeCpu takes chunk requests
 * off the CPU channel and answers them the way the CPU worker does. The Asker's requests record
 * each answer, with its context size and score marker, and count each request dropped unanswered.
 * Fixture::evaluate first brings the evaluator to a known prefix by answering every chunk. The
 * tests then submit further prefixes and check chunk sizes, the context sent with each chunk,
 * which request gets answered with which scores, the start index after resets, and the logs.
 */
#include "dive/cpu_model/user_thread/cpu_context_evaluator.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "base/test_support/captured_log.h"
#include "dive/cpu_model/user_thread/testing/test_support.h"

namespace cpu_model::user_thread {
namespace {

using Ids = std::vector<TokenId>;
using test_support::CapturedLog;
using testing::FakeClock;

// The number of token positions that the context pieces cover.
std::size_t context_positions_of(const std::vector<ContextPiece>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.tokens.size();
  return n;
}

// Example: range(100, 3) is {100, 101, 102}.
Ids range(TokenId from, std::size_t n) {
  Ids ids(n);
  std::iota(ids.begin(), ids.end(), from);
  return ids;
}

// The CPU side as the evaluator sees it: the test takes each chunk request
// off the channel and answers it (or not).
struct FakeCpu {
  std::pair<CpuSender, CpuReceiver> channel = cpu_channel();
  float next_marker = 1.0f;

  // Takes requests until the channel is empty, without blocking.
  std::vector<CpuRequest> take_all() {
    std::vector<CpuRequest> out;
    while (auto r = channel.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Expects exactly one pending request and returns an empty request when there is none.
  CpuRequest take_one() {
    auto all = take_all();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? CpuRequest{} : std::move(all.back());
  }
  // Answers like the CPU worker: the item's context plus a piece for its
  // tokens, and scores marked with a number of their own.
  float answer(CpuRequest& request) {
    EXPECT_EQ(request.inputs.size(), 1u);
    const CpuWorkItem& item = request.inputs[0];
    CpuWorkOutput out;
    out.context = item.context;
    out.context.push_back(ContextPiece{item.tokens, nullptr, 0});
    float marker = next_marker++;
    out.logits = std::make_shared<const std::vector<float>>(std::vector<float>{marker});
    WorkOutputs outputs;
    outputs.push_back(std::move(out));
    request.on_done(std::move(outputs));
    return marker;
  }
};

struct Answer {
  int request;
  std::size_t context_tokens;
  float marker;
};

// Makes context requests and records which of them were answered.
struct Asker {
  // Shared so that the callbacks inside each request keep recording wherever the request goes.
  std::shared_ptr<std::vector<Answer>> answers = std::make_shared<std::vector<Answer>>();
  std::shared_ptr<int> dropped = std::make_shared<int>(0);
  int next = 0;

  ContextRequest make(Ids tokens, std::uint64_t start, bool wanted = true) {
    ContextRequest request;
    ContextInput input;
    input.tokens = tokens;
    input.prefix = std::make_shared<const PartialPrefix>(PartialPrefix{std::move(tokens), start});
    request.inputs.push_back(std::move(input));
    int id = next++;
    request.on_done = OnDone(
        [answers = answers, id](WorkOutputs outputs) {
          std::size_t covered = 0;
          for (const auto& p : outputs.at(0)->context) covered += p.tokens.size();
          answers->push_back({id, covered, outputs.at(0)->logits->at(0)});
        },
        [dropped = dropped] { ++*dropped; });
    request.still_wanted = [wanted] { return wanted; };
    return request;
  }
};

struct Fixture {
  FakeClock clock;
  FakeCpu cpu;
  Asker asker;
  std::shared_ptr<ContextEvaluator> evaluator;

  explicit Fixture(std::size_t max_positions = kDefaultMaxContextPositions)
      : evaluator(ContextEvaluator::create(cpu.channel.first, 16, max_positions, clock)) {}

  // Evaluates a prefix to the end, answering every chunk; returns the chunks' sizes.
  std::vector<std::size_t> evaluate(Ids tokens, std::uint64_t start) {
    evaluator->submit(asker.make(std::move(tokens), start));
    std::vector<std::size_t> chunks;
    // Stops once answering a chunk sends no further request, that is, once the prefix is fully
    // evaluated.
    for (auto requests = cpu.take_all(); !requests.empty(); requests = cpu.take_all()) {
      EXPECT_EQ(requests.size(), 1u);
      chunks.push_back(requests[0].inputs[0].tokens.size());
      cpu.answer(requests[0]);
    }
    return chunks;
  }
};

TEST(ContextEvaluator, EvaluatesOnlyWhatIsNewInChunksOfSixteen) {
  struct Case {
    const char* name;
    Ids first;
    std::uint64_t first_start;
    Ids second;
    std::uint64_t second_start;
    std::vector<std::size_t> chunks;  // of the second prefix
    std::size_t first_piece_context;  // context tokens sent with its first chunk
    std::size_t answered_context;     // tokens covered by the answer
    std::uint64_t start_after;
  };
  Ids base = range(100, 30);
  Ids longer = range(100, 50);
  Ids shorter = range(100, 29);
  // With 30 tokens evaluated from position 0, the first case adds 20 new ones and sends 16 + 4. In
  // "deleted last token resets" the 29 tokens are shorter than the evaluated 30 and do not extend
  // them, so all 29 are sent as 16 + 13 with no context. "starts before" first evaluates 27 tokens
  // from position 3. Its second prefix drops its first 3 and extends by 20, so the start stays 3
  // and 47 tokens are covered.
  const std::vector<Case> cases = {
      {"extension by 20", base, 0, longer, 0, {16, 4}, 30, 50, 0},
      {"deleted last token resets", base, 0, shorter, 0, {16, 13}, 0, 29, 0},
      {"cut at the front still extends",
       base,
       0,
       Ids(longer.begin() + 5, longer.end()),
       5,
       {16, 4},
       30,
       50,
       0},
      {"starts before the evaluated tokens",
       Ids(base.begin() + 3, base.end()),
       3,
       longer,
       0,
       {16, 4},
       27,
       47,
       3},
      {"different token resets",
       base,
       0,
       [&] {
         Ids t = longer;
         t[10] = 7;
         return t;
       }(),
       0,
       {16, 16, 16, 2},
       0,
       50,
       0},
      {"moved past the evaluated tokens resets", base, 0, range(200, 10), 40, {10}, 0, 10, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.evaluate(c.first, c.first_start);
    ASSERT_EQ(f.asker.answers->size(), 1u);
    f.evaluator->submit(f.asker.make(c.second, c.second_start));
    std::vector<std::size_t> chunks;
    bool first = true;
    for (auto requests = f.cpu.take_all(); !requests.empty(); requests = f.cpu.take_all()) {
      ASSERT_EQ(requests.size(), 1u);
      const CpuWorkItem& item = requests[0].inputs[0];
      if (first) {
        EXPECT_EQ(context_positions_of(item.context), c.first_piece_context);
      }
      first = false;
      EXPECT_LE(item.tokens.size(), 16u);
      EXPECT_EQ(requests[0].depth, 0u);
      chunks.push_back(item.tokens.size());
      // Every chunk stays wanted while it is the one in flight.
      EXPECT_TRUE(requests[0].still_wanted());
      f.cpu.answer(requests[0]);
    }
    EXPECT_EQ(chunks, c.chunks);
    // Answered once, after the last chunk, with that chunk's scores.
    ASSERT_EQ(f.asker.answers->size(), 2u);
    EXPECT_EQ(f.asker.answers->back().request, 1);
    EXPECT_EQ(f.asker.answers->back().context_tokens, c.answered_context);
    // The answer holds the last chunk's scores.
    EXPECT_EQ(f.asker.answers->back().marker, f.cpu.next_marker - 1);
    EXPECT_EQ(f.evaluator->snapshot().start_index, c.start_after);
  }
}

TEST(ContextEvaluator, APrefixAlreadyEvaluatedIsAnsweredAtOnce) {
  Fixture f;
  f.evaluate(range(1, 20), 0);
  float marker = f.asker.answers->back().marker;
  // The same prefix again, and one whose front was cut: nothing to evaluate.
  f.evaluator->submit(f.asker.make(range(1, 20), 0));
  // Tokens 3..20 at positions 2..19 match the evaluated tokens from position 2 on, so the request
  // is answered from the stored scores.
  f.evaluator->submit(f.asker.make(range(3, 18), 2));
  EXPECT_TRUE(f.cpu.take_all().empty());
  ASSERT_EQ(f.asker.answers->size(), 3u);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ((*f.asker.answers)[i].marker, marker);
    EXPECT_EQ((*f.asker.answers)[i].context_tokens, 20u);
  }
}

TEST(ContextEvaluator, AnEmptyPrefixGetsNoAnswer) {
  Fixture f;
  f.evaluator->submit(f.asker.make({}, 0));
  EXPECT_TRUE(f.cpu.take_all().empty());
  EXPECT_TRUE(f.asker.answers->empty());
  // Nothing has been evaluated and nothing is sent, so the request is released unanswered.
  EXPECT_EQ(*f.asker.dropped, 1);
}

TEST(ContextEvaluator, ANewerRequestForTheChunkInFlightTakesTheOlderOnesPlace) {
  Fixture f;
  f.evaluator->submit(f.asker.make(range(1, 10), 0));
  CpuRequest chunk = f.cpu.take_one();
  // Same next chunk, and one that goes on past it: neither sends anything new.
  f.evaluator->submit(f.asker.make(range(1, 10), 0));
  EXPECT_EQ(*f.asker.dropped, 1);
  // The 10 tokens in flight begin these 12, so this request parks too and replaces request 1.
  f.evaluator->submit(f.asker.make(range(1, 12), 0));
  EXPECT_EQ(*f.asker.dropped, 2);
  EXPECT_TRUE(f.cpu.take_all().empty());
  f.cpu.answer(chunk);
  // The rest of the newest prefix follows.
  CpuRequest rest = f.cpu.take_one();
  EXPECT_EQ(rest.inputs[0].tokens, (Ids{11, 12}));
  EXPECT_EQ(context_positions_of(rest.inputs[0].context), 10u);
  f.cpu.answer(rest);
  ASSERT_EQ(f.asker.answers->size(), 1u);
  EXPECT_EQ(f.asker.answers->at(0).request, 2);
  EXPECT_EQ(f.asker.answers->at(0).context_tokens, 12u);
}

TEST(ContextEvaluator, ADifferentNextChunkCancelsTheOneStillQueued) {
  Fixture f;
  f.evaluator->submit(f.asker.make(range(1, 10), 0));
  CpuRequest old_chunk = f.cpu.take_one();
  EXPECT_TRUE(old_chunk.still_wanted());
  // Tokens 50..54 do not extend the evaluated ones, so state is reset and the old chunk stops
  // being wanted.
  f.evaluator->submit(f.asker.make(range(50, 5), 0));
  CpuRequest new_chunk = f.cpu.take_one();
  EXPECT_FALSE(old_chunk.still_wanted());
  EXPECT_TRUE(new_chunk.still_wanted());
  EXPECT_EQ(*f.asker.dropped, 1);
  // A late completion of the old chunk changes nothing.
  f.cpu.answer(old_chunk);
  EXPECT_TRUE(f.asker.answers->empty());
  f.cpu.answer(new_chunk);
  ASSERT_EQ(f.asker.answers->size(), 1u);
  EXPECT_EQ(f.asker.answers->at(0).context_tokens, 5u);
}

TEST(ContextEvaluator, TheContextNeverGrowsPastItsLimit) {
  // 30 evaluated tokens; a limit of 40 positions.
  struct Case {
    const char* name;
    Ids tokens;
    std::uint64_t start;
    std::vector<std::size_t> chunks;
    std::size_t answered;
    std::uint64_t start_after;
  };
  // With a limit of 40 and 30 evaluated, 10 more fit. Starting at 5 with 40 tokens would need 30 +
  // 15 = 45, so it starts over at 5. A 50-token prefix would need 50, so it keeps its last 40 and
  // the start moves to 10.
  const std::vector<Case> cases = {
      {"extension within the limit", range(100, 40), 0, {10}, 40, 0},
      // Cut at the front by 5 and 15 new: 45 positions would be needed.
      {"extension past the limit starts over", range(105, 40), 5, {16, 16, 8}, 40, 5},
      {"longer than the limit keeps its end", range(100, 50), 0, {16, 16, 8}, 40, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(40);
    f.evaluate(range(100, 30), 0);
    EXPECT_EQ(f.evaluate(c.tokens, c.start), c.chunks);
    ASSERT_EQ(f.asker.answers->size(), 2u);
    EXPECT_EQ(f.asker.answers->back().context_tokens, c.answered);
    auto snap = f.evaluator->snapshot();
    EXPECT_EQ(snap.start_index, c.start_after);
    EXPECT_LE(snap.context_tokens, 40u);
  }
}

TEST(ContextEvaluator, AChunkTheCpuSideGaveUpIsSentAgainByTheNextRequest) {
  Fixture f;
  f.evaluator->submit(f.asker.make(range(1, 10), 0));
  {
    // The CPU call failed: the scheduler drops the request unanswered.
    CpuRequest failed = f.cpu.take_one();
  }
  f.evaluator->submit(f.asker.make(range(1, 10), 0));
  CpuRequest again = f.cpu.take_one();
  EXPECT_EQ(again.inputs[0].tokens, range(1, 10));
  f.cpu.answer(again);
  ASSERT_EQ(f.asker.answers->size(), 1u);
  EXPECT_EQ(f.asker.answers->at(0).request, 1);
}

TEST(ContextEvaluator, ClosedCpuChannelIsLoggedAndLaterRequestsTryAgain) {
  CapturedLog log;
  FakeClock clock;
  auto [tx, rx] = cpu_channel();
  auto evaluator = ContextEvaluator::create(tx, 16, kDefaultMaxContextPositions, clock);
  { auto gone = std::move(rx); }
  Asker asker;
  evaluator->submit(asker.make(range(1, 4), 0));
  evaluator->submit(asker.make(range(1, 4), 0));
  auto errors =
      log.messages(logging::Level::Error, "cpu_model::user_thread::cpu_context_evaluator");
  EXPECT_EQ(errors, (std::vector<std::string>{"CPU loop dead", "CPU loop dead"}));
}

TEST(ContextEvaluator, TheLoopGoesOnWithTheNewestWantedRequestAndEndsWithoutSenders) {
  CapturedLog log;
  Fixture f;
  auto [tx, rx] = context_channel();
  ASSERT_TRUE(tx.send(f.asker.make(range(1, 5), 0, /*wanted=*/false)));
  ASSERT_TRUE(tx.send(f.asker.make(range(1, 6), 0)));
  ASSERT_TRUE(tx.send(f.asker.make(range(1, 7), 0)));
  ASSERT_TRUE(tx.send(f.asker.make(range(1, 8), 0, /*wanted=*/false)));
  { auto gone = std::move(tx); }
  // Request 0 is skipped as unwanted. Request 1 is taken and then replaced by 2 while the queue
  // drains, and 3 is unwanted. After request 2 is submitted, the next receive fails.
  Error error = context_evaluator_loop(rx, *f.evaluator);
  EXPECT_EQ(error.kind(), ErrorKind::RecvError);
  CpuRequest chunk = f.cpu.take_one();
  EXPECT_EQ(chunk.inputs[0].tokens, range(1, 7));
  // Requests 0, 1 and 3 are dropped.
  EXPECT_EQ(*f.asker.dropped, 3);
  f.cpu.answer(chunk);
  ASSERT_EQ(f.asker.answers->size(), 1u);
  EXPECT_EQ(f.asker.answers->at(0).request, 2);
}

TEST(ContextEvaluator, TheThreadLogsWhyItEnds) {
  CapturedLog log;
  auto [cpu_tx, cpu_rx] = cpu_channel();
  auto [tx, rx] = context_channel();
  std::thread thread = start_context_forwarder(std::move(rx), cpu_tx, HParams{});
  { auto gone = std::move(tx); }
  thread.join();
  auto errors =
      log.messages(logging::Level::Error, "cpu_model::user_thread::cpu_context_evaluator");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("forwarder exiting: Error(RecvError")) << errors[0];
}

TEST(ContextEvaluator, TheTimeOfAnEvaluationIsLoggedAtTrace) {
  CapturedLog log;
  Fixture f;
  f.evaluator->submit(f.asker.make(range(1, 20), 0));
  f.clock.advance(std::chrono::milliseconds(7));
  CpuRequest first = f.cpu.take_one();
  f.cpu.answer(first);
  f.clock.advance(std::chrono::milliseconds(5));
  CpuRequest last = f.cpu.take_one();
  f.cpu.answer(last);
  auto traces =
      log.messages(logging::Level::Trace, "cpu_model::user_thread::cpu_context_evaluator");
  // Twenty tokens take chunks of 16 + 4. The 7 ms and 5 ms add up to 12, because time is measured
  // from the submit, not from the last chunk.
  EXPECT_EQ(traces, std::vector<std::string>{"Context evaluation of 20 tokens took 12 ms"});
}

}  // namespace
}  // namespace cpu_model::user_thread

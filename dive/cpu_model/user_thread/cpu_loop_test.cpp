#include "dive/cpu_model/user_thread/cpu_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "base/analytics-event/publish.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/panic_catcher.h"
#include "dive/cpu_model/error_sender.h"
#include "dive/cpu_model/forward.h"
#include "dive/cpu_model/testing/test_support.h"
#include "dive/cpu_model/user_thread/query_scheduler.h"
#include "dive/cpu_model/user_thread/testing/test_support.h"

namespace cpu_model::user_thread {
namespace {

using namespace std::chrono_literals;
using logging::Level;

constexpr const char* kLoopTarget = "cpu_model::user_thread::cpu_loop";

CpuModel tiny_model() {
  return cpu_model::testing::seeded_model(cpu_model::testing::tiny_architecture(2, 2, 32, 224), 5);
}

std::vector<float> copy(std::span<const float> s) {
  return {s.begin(), s.end()};
}

// Exact equality, bit for bit.
::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  if (std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) != 0) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
        return ::testing::AssertionFailure() << "score " << i << ": " << a[i] << " vs " << b[i];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

CpuWorkItem work(std::vector<ContextPiece> context, std::vector<TokenId> tokens,
                 std::int32_t language = 3) {
  return CpuWorkItem{std::move(context), std::move(tokens), nullptr, language};
}

CpuWorkOutput run_one(CpuWorker& worker, const CpuWorkItem& item) {
  auto out = worker({&item});
  if (!out) throw std::runtime_error(out.error().debug());
  return std::move(out->at(0));
}

std::vector<TokenId> slice(const std::vector<TokenId>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(to)};
}

const std::vector<TokenId> kPrefix{5,   17, 198, 40, 41, 198, 198, 220, 9,  33,
                                   101, 7,  198, 55, 56, 57,  12,  198, 13, 14};

TEST(CpuLoop, ContextExportedAndWrittenBackGivesTheScoresOfAnUninterruptedEvaluation) {
  // Uninterrupted: one slot evaluates the prefix in two chunks, then two more
  // tokens, never leaving it.
  CpuModel reference = tiny_model();
  std::vector<std::vector<float>> expected;
  std::vector<TokenId> past;
  for (auto tokens : {slice(kPrefix, 0, 16), slice(kPrefix, 16, 20), std::vector<TokenId>{77},
                      std::vector<TokenId>{198}}) {
    auto scores = evaluate_next_token_logits(reference, {ModelInput{tokens, 3, past}});
    ASSERT_TRUE(scores.has_value());
    expected.push_back(copy((*scores)[0]));
    past.insert(past.end(), tokens.begin(), tokens.end());
  }

  // Through the worker, with other work overwriting the slot in between, so
  // that the context comes back from exported pieces.
  CpuWorker worker(CpuLoopState::for_model(tiny_model()));
  auto distract = [&] { (void)run_one(worker, work({}, {100, 101, 102})); };
  auto out1 = run_one(worker, work({}, slice(kPrefix, 0, 16)));
  EXPECT_TRUE(same_bits(*out1.logits, expected[0]));
  distract();
  auto out2 = run_one(worker, work(out1.context, slice(kPrefix, 16, 20)));
  EXPECT_TRUE(same_bits(*out2.logits, expected[1]));
  distract();
  auto out3 = run_one(worker, work(out2.context, {77}));
  EXPECT_TRUE(same_bits(*out3.logits, expected[2]));
  // No distraction: the slot keeps the first pieces and only the newest is appended.
  auto out4 = run_one(worker, work(out3.context, {198}));
  EXPECT_TRUE(same_bits(*out4.logits, expected[3]));

  ASSERT_EQ(out4.context.size(), 4u);
  EXPECT_EQ(concatenated_tokens(out4.context), past);
}

TEST(CpuLoop, APieceWrittenIntoAnotherSlotScoresLikeTheSlotItCameFrom) {
  // Uninterrupted: the prefix in slot 0, then a call of two inputs where the
  // continuation stays in slot 0 and a fresh token takes slot 1.
  CpuModel reference = tiny_model();
  auto prefix = slice(kPrefix, 0, 7);
  ASSERT_TRUE(evaluate_next_token_logits(reference, {ModelInput{prefix, 3, {}}}).has_value());
  auto scores =
      evaluate_next_token_logits(reference, {ModelInput{{60}, 3, prefix}, ModelInput{{61}, 3, {}}});
  ASSERT_TRUE(scores.has_value());
  auto continued = copy((*scores)[0]);
  auto fresh = copy((*scores)[1]);

  // Through the worker the continuation goes first and takes the higher
  // slot, refilled from the exported piece; the fresh token takes slot 0.
  CpuWorker worker(CpuLoopState::for_model(tiny_model()));
  auto out = run_one(worker, work({}, prefix));
  CpuWorkItem z = work(out.context, {60});
  CpuWorkItem x = work({}, {61});
  auto both = worker({&z, &x});
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  // Outputs in item order, not slot order.
  EXPECT_TRUE(same_bits(*(*both)[0].logits, continued));
  EXPECT_TRUE(same_bits(*(*both)[1].logits, fresh));
  const auto& records = worker.state().slot_contexts;
  ASSERT_EQ(records[1].size(), 1u);
  EXPECT_TRUE(same_piece(records[1][0], out.context[0]));
  EXPECT_TRUE(records[0].empty());

  // Each output: the item's pieces (tensors shared) and one new piece.
  const auto& zc = (*both)[0].context;
  ASSERT_EQ(zc.size(), 2u);
  EXPECT_EQ(zc[0].kv, out.context[0].kv);
  EXPECT_EQ(zc[1].tokens, std::vector<TokenId>{60});
  EXPECT_EQ(zc[1].kv_index, 0u);
  EXPECT_EQ(zc[1].kv->dims(), (std::vector<std::uint64_t>{1, 2, 2, 2, 1, 16}));
  EXPECT_EQ((*both)[1].context.size(), 1u);
}

TEST(CpuLoop, AFailedPlacementOfTheSecondItemEndsTheCallAfterTheFirstWasPlaced) {
  CpuWorker worker(CpuLoopState::for_model(tiny_model()));
  auto p = run_one(worker, work({}, {1, 2, 3})).context;
  auto pq = run_one(worker, work(p, {4})).context;  // slot 0 now records [p]
  // Slot 1 claims three positions that its caches do not hold.
  auto& state = const_cast<CpuLoopState&>(worker.state());
  ContextPiece claimed{{7, 7, 7}, pq[1].kv, 0};
  state.slot_contexts[1] = {claimed};

  CpuWorkItem a = work(pq, {5});
  CpuWorkItem b = work({claimed}, {6});
  auto result = worker({&a, &b});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::OutOfRange);
  // The first item's slot was refilled and recorded before the failure.
  ASSERT_EQ(state.slot_contexts[0].size(), 2u);
  EXPECT_TRUE(same_piece(state.slot_contexts[0][1], pq[1]));
  EXPECT_EQ(state.model.blocks[1].attn.items[0].heads[0].k.len(), 4u * 16);
}

TEST(CpuLoop, OnlyAFailedCacheCutBecomesAnOutOfRangeEvent) {
  auto events = testing::fresh_alpha_events();
  CpuWorker worker(CpuLoopState::for_model(tiny_model()));

  // A language id outside the model's tables: OutOfRange from the forward
  // pass, which reports nothing.
  CpuWorkItem bad_language = work({}, {1}, -1);
  auto failed = worker({&bad_language});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::OutOfRange);
  CpuWorkItem too_high = work({}, {1}, 30);
  EXPECT_EQ(worker({&too_high}).error().kind(), ErrorKind::OutOfRange);

  // A cut of a slot that lost its positions: reported with its sizes.
  auto p = run_one(worker, work({}, {1, 2})).context;
  (void)run_one(worker, work(p, {3}));
  auto& state = const_cast<CpuLoopState&>(worker.state());
  ASSERT_TRUE(truncate_slot_caches(state.model, 0, 1).has_value());
  CpuWorkItem again = work(p, {4});
  EXPECT_EQ(worker({&again}).error().kind(), ErrorKind::OutOfRange);

  auto event = events.recv_timeout(test_support::kHangGuard);
  error_sender::set_global_config_reader(nullptr);
  ASSERT_TRUE(event && event->has_value());
  EXPECT_EQ(event->value().kind, "OutOfRangeError");
  // The first event is the cut's: two positions of head width 16 asked, one held.
  EXPECT_EQ(event->value().properties.to_json().dump(), R"({"len":32,"k":16,"v":16})");
}

TEST(CpuLoop, TheRateLimitRunsBeforeTheTimedStepsAndTheTraceLinesFollow) {
  test_support::CapturedLog log;
  testing::FakeClock clock;
  auto state = CpuLoopState::for_model(tiny_model());
  state.clock = &clock;
  state.settings = testing::fixed_settings({2, 1, true});
  CpuWorker worker(std::move(state));
  (void)run_one(worker, work({}, {1}));
  (void)run_one(worker, work({}, {2}));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{2s}));
  EXPECT_EQ(log.messages(Level::Info, kLoopTarget),
            std::vector<std::string>{"Sleeping for 2000 ms due to rate limiting"});
  EXPECT_EQ(log.messages(Level::Trace, kLoopTarget),
            (std::vector<std::string>{"CPU setup took 0 ms", "CPU call took 0 ms",
                                      "CPU setup took 0 ms", "CPU call took 0 ms"}));
  EXPECT_EQ(worker.state().recent_calls.size(), 2u);
}

TEST(CpuLoop, AnEmptyCallStopsTheThread) {
  CpuWorker worker(CpuLoopState::for_model(tiny_model()));
  EXPECT_FALSE(panic_support::run_catching_panics([&] { (void)worker({}); }));
}

TEST(CpuLoop, CallOnceConsumesTheState) {
  CpuWorker worker(CpuLoopState::for_model(tiny_model()));
  CpuWorkItem item = work({}, {1, 2});
  auto out = std::move(worker).call_once({&item});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 1u);
  EXPECT_TRUE(worker.state().model.blocks.empty());
}

}  // namespace
}  // namespace cpu_model::user_thread

namespace cpu_model::user_thread {
namespace {

TEST(CpuThread, AChunkThenThreeBeamsThroughTheSchedulerScoreLikeSeparateEvaluations) {
  auto prefix = slice(kPrefix, 0, 9);
  const std::vector<TokenId> beams{70, 71, 198};
  // Each beam on its own: the prefix, then the beam's token, in one slot.
  std::vector<std::vector<float>> expected;
  for (TokenId b : beams) {
    CpuModel m = tiny_model();
    ASSERT_TRUE(evaluate_next_token_logits(m, {ModelInput{prefix, 3, {}}}).has_value());
    auto s = evaluate_next_token_logits(m, {ModelInput{{b}, 3, prefix}});
    ASSERT_TRUE(s.has_value());
    expected.push_back(copy((*s)[0]));
  }

  auto [tx, rx] = cpu_channel();
  auto thread =
      start_cpu_thread(std::move(rx), CpuWorker(CpuLoopState::for_model(tiny_model())), 3);
  auto ask = [&](std::vector<CpuWorkItem> inputs, std::uint64_t depth) {
    std::promise<WorkOutputs> answer;
    auto got = answer.get_future();
    CpuRequest r;
    r.inputs = std::move(inputs);
    r.created = std::chrono::steady_clock::now();
    r.depth = depth;
    r.still_wanted = [] { return true; };
    r.on_done = OnDone([&answer](WorkOutputs o) { answer.set_value(std::move(o)); });
    EXPECT_TRUE(tx.send(std::move(r)).has_value());
    EXPECT_EQ(got.wait_for(test_support::kHangGuard), std::future_status::ready);
    return got.get();
  };
  auto chunk = ask({work({}, prefix)}, 0);
  ASSERT_EQ(chunk.size(), 1u);
  ASSERT_TRUE(chunk[0].has_value());
  std::vector<CpuWorkItem> step;
  for (TokenId b : beams) step.push_back(work(chunk[0]->context, {b}));
  auto outputs = ask(std::move(step), 1);
  ASSERT_EQ(outputs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(outputs[i].has_value()) << i;
    EXPECT_TRUE(same_bits(*outputs[i]->logits, expected[i])) << "beam " << i;
  }

  // A second step whose beams part after the prompt: two continue the first
  // beam and one the third, so their caches share the prompt, and two of
  // them one position more. Each scores like its own uninterrupted
  // evaluation.
  struct Next {
    std::size_t from;
    TokenId token;
  };
  const std::vector<Next> next{{0, 71}, {0, 72}, {2, 73}};
  std::vector<CpuWorkItem> second;
  for (const Next& n : next) second.push_back(work(outputs[n.from]->context, {n.token}));
  auto again = ask(std::move(second), 2);
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    CpuModel m = tiny_model();
    ASSERT_TRUE(evaluate_next_token_logits(m, {ModelInput{prefix, 3, {}}}).has_value());
    const TokenId b = beams[next[i].from];
    ASSERT_TRUE(evaluate_next_token_logits(m, {ModelInput{{b}, 3, prefix}}).has_value());
    auto past = prefix;
    past.push_back(b);
    auto want = evaluate_next_token_logits(m, {ModelInput{{next[i].token}, 3, past}});
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(again[i].has_value()) << i;
    EXPECT_TRUE(same_bits(*again[i]->logits, copy((*want)[0]))) << "second step, beam " << i;
  }

  test_support::PanicCatcher panics;
  { auto gone = std::move(tx); }
  thread.join();  // no sender left: the thread stops
  EXPECT_EQ(panics.messages(), std::vector<std::string>{"RecvError"});
}

}  // namespace
}  // namespace cpu_model::user_thread

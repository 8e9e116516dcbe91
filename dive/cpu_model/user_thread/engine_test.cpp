// The search subsystem end to end: its threads on a planted model, fed with
// editor states encoded by the real tokenizer.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/test_support/captured_log.h"
#include "dive/cpu_model/attention.h"
#include "dive/cpu_model/user_thread/testing/engine_harness.h"
#include "dive/cpu_model/user_thread/testing/planted_model.h"
#include "dive/cpu_model/user_thread/testing/test_support.h"
#include "dive/orvel/gpt_encoder.h"

namespace cpu_model::user_thread {
namespace {

using Ids = std::vector<TokenId>;
using test_support::CapturedLog;
using testing::FakeClock;
using namespace std::chrono_literals;

// The continuation the planted model is built from; it encodes to four tokens, and the tests
// expect it on top of the search.
constexpr const char* kContinuation = " return total + count";
constexpr const char* kPrefixText =
    "def summary(values):\n    total = sum(values)\n    count = len(values)\n";

struct Planted {
  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  Ids chain;
  Ids prefix;

  Planted() {
    chain = orvel::gpt_encode_ordinary(encoder, kContinuation).value().ids;
    prefix = orvel::gpt_encode(encoder, kPrefixText).value().ids;
  }
  Ids encode(const std::string& text) {
    return orvel::gpt_encode_ordinary(encoder, text).value().ids;
  }
  // Falls back to "?" for a token the encoder cannot decode, so the text checks always have a
  // string to look at.
  std::string text(TokenId id) const { return orvel::decode_token(encoder, id).value_or("?"); }

  CpuModel model() const {
    PlantedModelPlan plan;
    plan.chain = chain;
    auto built = build_planted_model(plan);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  // The .py path lets the language come from the file's extension.
  EditorState state(Ids stable, Ids unstable = {}, std::uint64_t start = 0) const {
    return EditorState{"src/summary.py", PartialPrefix{std::move(stable), start},
                       std::move(unstable), std::nullopt};
  }
};

// n must not exceed ids.size().
Ids first(const Ids& ids, std::size_t n) {
  return Ids(ids.begin(), ids.begin() + n);
}

Ids concat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Engine, TheSearchPutsThePlantedContinuationOnTop) {
  Planted planted;
  ASSERT_EQ(planted.chain.size(), 4u);
  EngineHarnessOptions options;
  options.max_generated = 6;
  options.languages = {"Rust", "Python"};
  EngineHarness engine(planted.model(), options);
  // 1234 is the query's tag, and every tree sent back must carry it.
  engine.send(planted.state(planted.prefix), 1234);
  auto last = engine.wait_for_end();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(first(best_path(last->content.tree), 4), planted.chain);
  // Every tree of the search belongs to the query and carries its tag; the
  // first goes out two tokens deep, each later one a token deeper.
  auto informs = engine.informs();
  // With max_generated 6, the trees go out at depths 2 through 6, which makes five informs.
  ASSERT_EQ(informs.size(), 5u);
  for (std::size_t i = 0; i < informs.size(); ++i) {
    EXPECT_EQ(informs[i].content.prefix, (PartialPrefix{planted.prefix, 0}));
    EXPECT_EQ(informs[i].tag.sender_time_offset, 1234);
    EXPECT_EQ(tree_depth(informs[i].content.tree), i + 2);
  }
  // The planted token is nearly certain.
  EXPECT_LT(last->content.tree.children.at(planted.chain[0]).nll, 0.01f);
}

TEST(Engine, TypedTokensConstrainTheFirstStep) {
  Planted planted;
  EngineHarnessOptions options;
  options.max_generated = 3;
  EngineHarness engine(planted.model(), options);
  struct Case {
    std::string typed;
    Ids expected_start;
  };
  const std::vector<Case> cases = {
      // Agrees with the planted continuation: it stays on top.
      {" ret", first(planted.chain, 2)},
      // Goes against it: the typed text wins the first step, then the
      // planted start follows.
      {" fo", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each typed text must encode to exactly one token, so it is held back as a single typed
    // token.
    Ids typed = planted.encode(c.typed);
    ASSERT_EQ(typed.size(), 1u);
    // The same engine serves both cases; counting informs before each send makes the wait look
    // only at the trees of the new query.
    std::size_t before = engine.inform_count();
    engine.send(planted.state(planted.prefix, typed));
    auto last = engine.wait_for_end(before);
    ASSERT_TRUE(last.has_value());
    const TokenTree& tree = last->content.tree;
    ASSERT_FALSE(tree.children.empty());
    // Every first-level token must start with the typed text, since the typed token restricts the
    // first step to tokens it is a leading part of.
    for (const auto& [token, child] : tree.children) {
      EXPECT_TRUE(planted.text(token).starts_with(c.typed)) << planted.text(token);
    }
    auto path = best_path(tree);
    if (!c.expected_start.empty()) {
      EXPECT_EQ(first(path, 2), c.expected_start);
    } else {
      // When the typed text disagrees with the chain, the best path takes the typed token first
      // and then resumes with the chain's first token.
      EXPECT_EQ(path[1], planted.chain[0]);
    }
  }
}

TEST(Engine, AContinuedQueryReplaysWhatWasComputedForIt) {
  Planted planted;
  std::atomic<int> calls{0}, chunks{0};
  EngineHarnessOptions options;
  options.max_generated = 8;
  // A call with one item of several tokens is a context pass, because a batch holds either several
  // one-token inputs or a single longer one. Counting such calls shows whether the prefix was
  // evaluated again.
  options.on_cpu_call = [&](const std::vector<const CpuWorkItem*>& items) {
    ++calls;
    if (items.size() == 1 && items[0]->tokens.size() > 1) ++chunks;
  };
  EngineHarness engine(planted.model(), options);
  engine.send(planted.state(planted.prefix));
  ASSERT_TRUE(engine.wait_for_end().has_value());
  int first_calls = calls.load(), first_chunks = chunks.load();
  EXPECT_GE(first_chunks, 1);

  // The user accepted the first planted token.
  CapturedLog log;
  std::size_t before = engine.inform_count();
  // Sends the prefix with the first planted token appended, as if the user had accepted it.
  engine.send(planted.state(concat(planted.prefix, {planted.chain[0]})));
  auto last = engine.wait_for_end(before);
  ASSERT_TRUE(last.has_value());
  // The best path now starts with the chain's remaining three tokens.
  EXPECT_EQ(first(best_path(last->content.tree), 3),
            Ids(planted.chain.begin() + 1, planted.chain.end()));
  auto debug = log.messages(logging::Level::Debug, "cpu_model::user_thread");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("Received user query, applied ")) << debug[0];
  EXPECT_FALSE(debug[0].starts_with("Received user query, applied 0 ")) << debug[0];
  // Nothing of the prefix was evaluated again, and far fewer calls were made.
  EXPECT_EQ(chunks.load(), first_chunks);
  // The replay covers the early steps, so the second search makes fewer than half as many calls as
  // the first.
  EXPECT_LT(calls.load() - first_calls, first_calls / 2);
}

TEST(Engine, AfterTheIdleTimeNothingIsReplayedButTheEvaluatedPrefixStillAnswers) {
  Planted planted;
  FakeClock clock;
  std::atomic<int> chunks{0};
  EngineHarnessOptions options;
  options.max_generated = 4;
  options.clock = &clock;
  options.on_cpu_call = [&](const std::vector<const CpuWorkItem*>& items) {
    if (items.size() == 1 && items[0]->tokens.size() > 1) ++chunks;
  };
  EngineHarness engine(planted.model(), options);
  engine.send(planted.state(planted.prefix));
  ASSERT_TRUE(engine.wait_for_end().has_value());
  // Before the idle tick, the first search's results are in the history.
  EXPECT_FALSE(engine.record()->lock()->history.empty());
  int evaluated = chunks.load();

  // 61 seconds is past the 60-second idle period, so the tick clears the history.
  clock.advance(61s);
  engine.tick();
  CapturedLog log;
  std::size_t before = engine.inform_count();
  // The same prefix again: no history to replay, and the evaluator answers
  // from what it has already evaluated.
  engine.send(planted.state(planted.prefix));
  auto last = engine.wait_for_end(before);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(first(best_path(last->content.tree), 4), planted.chain);
  EXPECT_EQ(log.messages(logging::Level::Debug, "cpu_model::user_thread"),
            std::vector<std::string>{"Received user query, applied 0 cached updates (took 0 ms)."});
  // No new multi-token pass ran, so the repeated prefix was answered without being evaluated
  // again.
  EXPECT_EQ(chunks.load(), evaluated);
}

TEST(Engine, TypingFourHundredTokensKeepsTheCachesWithinTheirSize) {
  Planted planted;
  std::string text;
  // Grows the text to at least 2400 characters, so that it encodes to 400 tokens or more.
  for (int i = 0; text.size() < 2400; ++i) {
    text += "    subtotal_" + std::to_string(i) + " = compute(values[" + std::to_string(i) +
            "], offset=" + std::to_string(i * 7) + ")\n";
  }
  Ids tokens = orvel::gpt_encode(planted.encoder, text).value().ids;
  ASSERT_GE(tokens.size(), 400u);

  CapturedLog log;
  std::atomic<std::size_t> most_positions{0};
  std::atomic<bool> overflow{false};
  EngineHarnessOptions options;
  options.beam_count = 2;
  options.max_generated = 4;
  options.context_length = 200;
  // For each input, positions counts its own tokens plus those of every context piece, which is
  // the room it takes in the caches.
  options.on_cpu_call = [&](const std::vector<const CpuWorkItem*>& items) {
    for (const CpuWorkItem* item : items) {
      std::size_t positions = item->tokens.size();
      for (const auto& piece : item->context) positions += piece.tokens.size();
      if (positions > kMaxPositions) overflow = true;
      std::size_t seen = most_positions.load();
      // Records the largest count seen. A failed compare_exchange_weak reloads seen, and the loop
      // stops once positions is no longer larger or the store succeeds.
      while (positions > seen && !most_positions.compare_exchange_weak(seen, positions)) {
      }
    }
  };
  EngineHarness engine(planted.model(), options);
  for (std::size_t i = 1; i <= 400; ++i) {
    // The client sends at most its last 300 stable tokens.
    PartialPrefix stable{Ids(tokens.begin(), tokens.begin() + i), 0};
    // At i = 350, this keeps 300 tokens starting at 50.
    stable.keep_last(300);
    std::size_t before = engine.inform_count();
    engine.send(planted.state(stable.tokens, {}, stable.start_index));
    // Waits for the tree whose prefix ends at token i; for i = 350, that is 50 + 300.
    auto tree = engine.wait_for(
        [i](const Tagged<Inform>& inform) {
          const auto& p = inform.content.prefix;
          return p.start_index + p.tokens.size() == i;
        },
        before);
    ASSERT_TRUE(tree.has_value()) << "no completion after " << i << " tokens";
    EXPECT_FALSE(tree->content.tree.children.empty());
  }
  EXPECT_FALSE(overflow.load());
  // The count exceeds the context length of 200 because generated tokens add positions, yet it
  // stays within kMaxPositions.
  EXPECT_GT(most_positions.load(), 200u);
  EXPECT_LE(most_positions.load(), kMaxPositions);
  EXPECT_TRUE(
      log.messages(logging::Level::Error, "cpu_model::user_thread::query_scheduler").empty());
}

TEST(Engine, ALinkWhoseClientIsGoneShutsDown) {
  Planted planted;
  CapturedLog log;
  EngineHarnessOptions options;
  // The harness refuses every tree, as a client that has gone away would.
  options.refuse_trees = true;
  options.max_generated = 3;
  EngineHarness engine(planted.model(), options);
  engine.send(planted.state(planted.prefix));
  // The failed delivery happens on the CPU side; the next message ends the driver.
  ASSERT_TRUE(engine.wait_refused(1));
  EXPECT_FALSE(engine.driver_ended());
  engine.tick();
  EXPECT_TRUE(engine.wait_driver_end());
  // The record is marked closed once the driver has ended.
  EXPECT_TRUE(engine.record()->lock()->closed);
  EXPECT_EQ(
      log.messages(logging::Level::Info, "cpu_model::user_thread"),
      std::vector<std::string>{"Shutting down connection due to ShouldCloseConnection::Yes."});
}

}  // namespace
}  // namespace cpu_model::user_thread

/*
 * Tests the forward pass on a small seeded model built fresh for each check. The fixture's
 * whole_rows gives the reference: every row's fp16 scores for one 13-token text in a single call.
 * The cache tests compare chunked and next-token evaluations with it bit for bit across thread
 * counts. Other tests check batching and slot choice, the embedding sums, per-input layer-norm
 * languages, table bounds and the panics on shapes the engine never builds.
 */
#include "dive/cpu_model/forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/panic/panic.h"
#include "base/pool/pool.h"
#include "dive/cpu_model/testing/test_support.h"
#include "dive/matmul/fp16.h"
#include "dive/matmul/reference.h"

namespace cpu_model {
namespace {

using testing::panic_of;
using testing::seeded_store;
using testing::tiny_architecture;

using Scores = std::vector<float>;

// Runs the next-token path and copies out input k's scores, turning an error into an exception so
// a test aborts with its debug text.
Scores next_scores(CpuModel& model, std::vector<ModelInput> batch, std::size_t k = 0) {
  auto out = evaluate_next_token_logits(model, std::move(batch));
  if (!out) throw std::runtime_error(out.error().debug());
  return Scores((*out)[k].begin(), (*out)[k].end());
}

bool same_bits(const Scores& a, const Scores& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<std::uint32_t> prefix(const std::vector<std::uint32_t>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

class Forward : public ::testing::Test {
 protected:
  // The store is made once per fixture; the tests rely on each fresh() model starting with no past
  // keys and values, so no test sees another's cache.
  Forward() : arch_(tiny_architecture(2, 4, 64, 224)), store_(seeded_store(arch_, 9)) {}
  CpuModel fresh() { return testing::build_or_die(store_, arch_); }

  // Every row's scores of text_, evaluated in one call on a fresh model.
  std::vector<f16> whole_rows() {
    CpuModel whole = fresh();
    auto all = evaluate_model(whole, {ModelInput{text_, 4, {}}});
    if (!all) throw std::runtime_error(all.error().debug());
    return {all->begin(), all->end()};
  }

  // Thirteen tokens with several 198s, so newline counts change within the text and between
  // chunks.
  const std::vector<std::uint32_t> text_{12, 198, 40, 41, 198, 198, 7, 220, 8, 197, 3, 198, 90};

  model_writer::Architecture arch_;
  std::shared_ptr<testing::MemoryStore> store_;
};

// A prefix evaluated in one call, or in chunks with the cache carrying the
// earlier ones, gives the same scores bit for bit; so do all thread counts.
TEST_F(Forward, OneCallAndChunksWithTheCacheAgreeBitForBit) {
  const std::vector<std::uint32_t>& text = text_;
  const std::vector<f16> all_rows = whole_rows();
  // v is the vocabulary width: all_rows holds 13 rows of v fp16 values.
  const std::size_t v = all_rows.size() / text.size();

  for (std::size_t threads : {std::size_t{1}, pool::thread_count()}) {
    pool::ThreadLimit limit(threads);
    CpuModel chunked = fresh();
    std::size_t at = 0;
    // Chunks 5, 1, 4 and 3 cover all 13 tokens; each passes the tokens before it as past tokens,
    // so its positions and newline counts continue, e.g. the second chunk is token 5 at position
    // 5.
    for (std::size_t len : {5u, 1u, 4u, 3u}) {
      std::vector<std::uint32_t> tokens(text.begin() + at, text.begin() + at + len);
      auto rows = evaluate_model(chunked, {ModelInput{tokens, 4, prefix(text, at)}});
      ASSERT_TRUE(rows.has_value());
      ASSERT_EQ(rows->size(), len * v);
      EXPECT_EQ(std::memcmp(rows->data(), all_rows.data() + at * v, len * v * 2), 0)
          << "chunk at " << at << ", " << threads << " threads";
      at += len;
    }
  }

  // The next-token scores are the last row, widened; only that row is
  // normalised and projected.
  CpuModel next = fresh();
  Scores last = next_scores(next, {ModelInput{text, 4, {}}});
  ASSERT_EQ(last.size(), v);
  for (std::size_t o = 0; o < v; ++o) {
    ASSERT_EQ(last[o], matmul::fp16_to_float(all_rows[(text.size() - 1) * v + o])) << o;
  }
}

// A chunk whose next-token scores are all that is asked carries only its
// last row past the last block's attention; the cache it leaves is still
// every row's, so the chunk after it gets what one call over all gives.
TEST_F(Forward, ANextTokenChunkLeavesTheCacheOfEveryRow) {
  const std::vector<std::uint32_t>& text = text_;
  const std::vector<f16> all_rows = whole_rows();
  const std::size_t v = all_rows.size() / text.size();

  for (std::size_t threads : {std::size_t{1}, pool::thread_count()}) {
    pool::ThreadLimit limit(threads);
    CpuModel chunked = fresh();
    const std::size_t first = 9;
    // The first nine tokens go through the next-token path, which keeps only the last row past the
    // final block's attention.
    Scores last = next_scores(chunked, {ModelInput{prefix(text, first), 4, {}}});
    for (std::size_t o = 0; o < v; ++o) {
      ASSERT_EQ(last[o], matmul::fp16_to_float(all_rows[(first - 1) * v + o])) << o;
    }
    std::vector<std::uint32_t> rest(text.begin() + first, text.end());
    // The remaining four tokens then rely on the cache the truncated call left; their rows must
    // equal rows 9 to 12 of the one-call result.
    auto rows = evaluate_model(chunked, {ModelInput{rest, 4, prefix(text, first)}});
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(std::memcmp(rows->data(), all_rows.data() + first * v, rest.size() * v * 2), 0)
        << threads << " threads";
  }
}

// Three sequences evaluated side by side (one token per call each, slots 0,
// 1 and 2), in another slot order, and each alone in slot 0: the same
// scores bit for bit. Languages differ per sequence.
TEST_F(Forward, BatchOfThreeAndSlotChoiceDoNotChangeScores) {
  const std::vector<std::vector<std::uint32_t>> seqs{
      {5, 198, 6, 7}, {100, 101, 198, 198}, {198, 3, 2, 1}};
  const std::vector<std::int32_t> langs{1, 2, 29};

  // Feeds the three sequences one token per step, input k being sequence order[k], and records
  // each sequence's last-step scores back under its own index.
  auto run_batched = [&](const std::vector<std::size_t>& order) {
    CpuModel model = fresh();
    std::vector<Scores> last(3);
    for (std::size_t step = 0; step < 4; ++step) {
      std::vector<ModelInput> batch;
      for (std::size_t s : order) {
        batch.push_back({{seqs[s][step]}, langs[s], prefix(seqs[s], step)});
      }
      auto out = evaluate_next_token_logits(model, std::move(batch));
      if (!out) throw std::runtime_error(out.error().debug());
      for (std::size_t k = 0; k < 3; ++k) {
        last[order[k]] = Scores((*out)[k].begin(), (*out)[k].end());
      }
    }
    return last;
  };
  auto in_order = run_batched({0, 1, 2});
  auto rotated = run_batched({2, 0, 1});
  for (std::size_t s = 0; s < 3; ++s) {
    CpuModel alone = fresh();
    // The reference is the whole sequence in one call on a fresh model, in slot 0.
    Scores want = next_scores(alone, {ModelInput{seqs[s], langs[s], {}}});
    EXPECT_TRUE(same_bits(in_order[s], want)) << "sequence " << s << " in slot " << s;
    EXPECT_TRUE(same_bits(rotated[s], want)) << "sequence " << s << " rotated";
  }
}

TEST_F(Forward, EmbeddingsAddTokenNewlineAndPositionRows) {
  CpuModel model = fresh();
  ASSERT_TRUE(evaluate_model(model, {ModelInput{{7, 198, 9}, 0, {198, 5, 198}}}).has_value());
  const std::size_t d = model.d_model;
  // The newline rows count the 198s before each token: two in the past tokens for 7 and for 198
  // itself, then three for 9; positions start at 3, the past length.
  const std::size_t newline_rows[] = {2, 2, 3};
  const std::uint32_t tokens[] = {7, 198, 9};
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<f16> want(d, 0);
    matmul::reference::add_f16_inplace(d, model.wte->data() + tokens[i] * d, want.data());
    matmul::reference::add_f16_inplace(d, model.wne->data() + newline_rows[i] * d, want.data());
    matmul::reference::add_f16_inplace(d, model.wpe->data() + (3 + i) * d, want.data());
    EXPECT_EQ(std::memcmp(model.embeddings.data() + i * d, want.data(), d * 2), 0) << i;
  }
}

TEST_F(Forward, EveryLayerNormRowTakesItsInputsLanguage) {
  CpuModel model = fresh();
  ASSERT_TRUE(evaluate_model(
                  model, {ModelInput{{1}, 1, {}}, ModelInput{{2}, 2, {}}, ModelInput{{3}, 3, {}}})
                  .has_value());
  // With one token per input, row r of each layer norm belongs to input r and takes language r +
  // 1; row 3, past the batch, keeps kNoLanguage in a fresh model.
  for (const auto& b : model.blocks) {
    for (const LayerNorm* ln : {&b.ln_1, &b.ln_2}) {
      for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(ln->items[r].language, r + 1);
      EXPECT_EQ(ln->items[3].language, kNoLanguage);
    }
  }
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(model.ln_f.items[r].language, r + 1);
}

// Bounds of the tables: the last row of each is accepted, one past it is
// OutOfRange; a negative language fails before any embedding is written.
TEST_F(Forward, OutOfRangeLanguagesTokensAndPositions) {
  const std::uint32_t v = static_cast<std::uint32_t>(arch_.vocab);
  const std::vector<std::uint32_t> past_1023(1023, 5);
  const std::vector<std::uint32_t> newlines_1024(1024, 198);
  struct Case {
    const char* what;
    std::vector<ModelInput> batch;
    bool ok;
  };
  // The cases expect language rows up to 29, token rows up to vocab - 1, and 1024 position and
  // newline rows: 1023 past tokens put a single token at position 1023 and a second at 1024.
  std::vector<Case> cases = {
      {"language 29", {{{1}, 29, {}}}, true},
      {"language 30", {{{1}, 30, {}}}, false},
      {"language -1", {{{1}, -1, {}}}, false},
      {"second input's language", {{{1}, 0, {}}, {{2}, 31, {}}}, false},
      {"last token row", {{{v - 1}, 0, {}}}, true},
      {"token past the table", {{{v}, 0, {}}}, false},
      {"position 1023", {{{1}, 0, past_1023}}, true},
      {"position 1024", {{{1, 2}, 0, past_1023}}, false},
      {"newline count 1024", {{{1}, 0, newlines_1024}}, false},
  };
  for (auto& c : cases) {
    CpuModel model = fresh();
    std::vector<f16> before(model.embeddings.as_slice().begin(), model.embeddings.as_slice().end());
    auto out = evaluate_model(model, c.batch);
    EXPECT_EQ(out.has_value(), c.ok) << c.what;
    // Only a failure that was expected is checked for its kind; an unexpected success or failure
    // is already reported above.
    if (!c.ok && !out) {
      EXPECT_EQ(out.error().kind(), ErrorKind::OutOfRange) << c.what;
    }
    // A negative language is rejected while languages are collected, before any embedding row is
    // zeroed or summed, so the buffer is unchanged.
    if (std::string(c.what) == "language -1") {
      EXPECT_EQ(std::memcmp(before.data(), model.embeddings.data(), before.size() * 2), 0);
    }
  }
}

TEST_F(Forward, BatchShapesTheEngineNeverBuildsStopTheThread) {
  CpuModel model = fresh();
  // Sixteen tokens is the largest single input the model takes; seventeen trips the
  // max_simul_tokens check.
  std::vector<std::uint32_t> sixteen(16, 3), seventeen(17, 3);
  EXPECT_TRUE(evaluate_model(model, {ModelInput{sixteen, 0, {}}}).has_value());
  EXPECT_EQ(panic_of([&] {
              (void)evaluate_model(model, {ModelInput{seventeen, 0, {}}});
            }),
            "assertion failed: x.tokens.len() <= self.hparams.max_simul_tokens");
  // Several inputs must carry one token each; a batch that breaks this panics with the whole
  // batch's debug text.
  EXPECT_EQ(panic_of([&] {
              (void)evaluate_model(model, {ModelInput{{1, 2}, 0, {}}, ModelInput{{3, 4}, 1, {9}}});
            }),
            "[ModelInput { tokens: [1, 2], language_id: 0, past_tokens: [] }, "
            "ModelInput { tokens: [3, 4], language_id: 1, past_tokens: [9] }]");
  EXPECT_THAT(panic_of([&] {
                (void)evaluate_model(model, {ModelInput{{1}, 0, {}}, ModelInput{{}, 0, {}}});
              }),
              ::testing::HasSubstr("tokens.len()"));
  // An empty batch, and an input with no tokens on the next-token path, panic rather than
  // returning an error.
  EXPECT_NE(panic_of([&] { (void)evaluate_model(model, {}); }), "");
  EXPECT_NE(panic_of([&] {
              (void)evaluate_next_token_logits(model, {ModelInput{{}, 0, {}}});
            }),
            "");
  EXPECT_TRUE(evaluate_model(model, {ModelInput{{1}, 0, {}}, ModelInput{{2}, 0, {}}}).has_value());
}

}  // namespace
}  // namespace cpu_model

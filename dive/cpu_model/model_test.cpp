/*
 * Tests the model assembly against small generated stores. They check that blocks arrive in index
 * order and point at the store's weight buffers, while layer-norm parameters are private copies.
 * They also check that a missing tensor yields NotFound with its full name, that two failing
 * blocks give exactly one error, that malformed shapes panic even on pool threads, and that a
 * failed processor check turns both build and evaluation into a Msg error.
 */
#include "dive/cpu_model/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/panic/panic.h"
#include "base/pool/pool.h"
#include "base/test_support/env_scope.h"
#include "dive/cpu_model/forward.h"
#include "dive/cpu_model/testing/test_support.h"

namespace cpu_model {
namespace {

using ::testing::HasSubstr;
using testing::MemoryStore;
using testing::panic_of;
using testing::seeded_store;
using testing::tiny_architecture;

// Returns the address of the store's own buffer for "vars/model/<name>", so tests can compare
// pointers to tell sharing from copying.
const f16* data_of(const MemoryStore& store, const std::string& name) {
  return store.tensors.at("vars/model/" + name)->data().data();
}

// Eleven blocks (so that "h10" follows "h9"), built on the pool: block i
// shares its weights with scope "h<i>", layer-norm parameters are copied once
// per layer norm, every row item starts without a language, every cache is
// empty, and the slots of a block are independent copies.
TEST(BuildCpuModel, BlocksComeInIndexOrderAndShareTheirWeights) {
  // The assertions below fix the meaning of these values: 11 blocks, 2 heads, a width of 32 and a
  // vocabulary of 224.
  auto arch = tiny_architecture(11, 2, 32, 224);
  auto store = seeded_store(arch, 3);
  CpuModel model = testing::build_or_die(store, arch);
  ASSERT_EQ(model.blocks.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    const auto& b = model.blocks[i];
    std::string h = "h" + std::to_string(i) + "/";
    EXPECT_EQ(b.c_attn.c.weights->data(), data_of(*store, h + "attn/c_attn/w")) << i;
    EXPECT_EQ(b.attn_c_proj.c.bias->data(), data_of(*store, h + "attn/c_proj/b")) << i;
    EXPECT_EQ(b.c_fc.c.weights->data(), data_of(*store, h + "mlp/c_fc/w")) << i;
    EXPECT_EQ(b.mlp_c_proj.c.weights->data(), data_of(*store, h + "mlp/c_proj/w")) << i;
    const auto& p = *b.ln_2.items[0].params;
    EXPECT_NE(p.g.data(), data_of(*store, h + "ln_2/g"));
    // 32 halves of 2 bytes each, so the whole g vector must equal the store's copy byte for byte.
    EXPECT_EQ(std::memcmp(p.g.data(), data_of(*store, h + "ln_2/g"), 32 * 2), 0);
    ASSERT_EQ(p.scale_rows.size(), 30u);
    // Row 29 starts at element 29 * 32 of the flat shift tensor; 64 bytes is one row of 32 halves.
    EXPECT_EQ(std::memcmp(p.shift_rows[29].data(),
                          data_of(*store, h + "ln_2/language_scale_shift/shift") + 29 * 32, 64),
              0);
    // 48 items, that is 3 batches times 16 tokens, all sharing one parameter object.
    ASSERT_EQ(b.ln_1.items.size(), 48u);
    for (const auto& item : b.ln_1.items) {
      EXPECT_EQ(item.language, kNoLanguage);
      EXPECT_EQ(item.params, b.ln_1.items[0].params);
    }
    // One slot per batch, 3 in all, and each head has 32 / 2 = 16 dimensions.
    ASSERT_EQ(b.attn.items.size(), 3u);
    for (const auto& slot : b.attn.items) {
      ASSERT_EQ(slot.heads.size(), 2u);
      EXPECT_EQ(slot.head_dim, 16u);
      for (const auto& head : slot.heads) {
        EXPECT_EQ(head.k.len(), 0u);
        EXPECT_EQ(head.k.cap(), 220u * 16);
        EXPECT_EQ(head.v.cap(), 220u * 16);
      }
    }
    // Distinct key buffers show that the slots are separate copies, not aliases of one template
    // slot.
    EXPECT_NE(b.attn.items[0].heads[0].k.data(), b.attn.items[1].heads[0].k.data());
  }
  EXPECT_EQ(model.d_model, 32u);
  EXPECT_EQ(model.vocab_size(), 224u);
  EXPECT_EQ(model.logits_layer.c.weights->data(), data_of(*store, "wte"));
  EXPECT_EQ(model.wne->data(), data_of(*store, "wne"));
  EXPECT_EQ(model.embeddings.len(), 48u * 32);
  // One row of 224 scores for each of the 48 rows.
  EXPECT_EQ(model.logits_f32.len(), 48u * 224);
  for (f16 b : model.logits_layer.c.bias->as_slice()) ASSERT_EQ(b, 0);
  EXPECT_EQ(model.hparams.max_batches, 3u);
  EXPECT_EQ(model.hparams.max_simul_tokens, 16u);

  // Writing one slot leaves the others empty.
  auto scores = evaluate_model(model, {ModelInput{{1, 2}, 0, {}}});
  ASSERT_TRUE(scores.has_value());
  EXPECT_EQ(model.blocks[4].attn.items[0].heads[1].positions(), 2u);
  EXPECT_EQ(model.blocks[4].attn.items[1].heads[1].positions(), 0u);
  EXPECT_EQ(model.blocks[4].attn.items[2].heads[0].positions(), 0u);
}

// Each name is removed from a fresh store, and the error text must be exactly the removed name,
// prefix included.
TEST(BuildCpuModel, AMissingTensorFailsWithNotFoundCarryingItsFullName) {
  auto arch = tiny_architecture(2, 2, 32, 224);
  for (std::string missing : {"vars/model/wne", "vars/model/wte", "vars/model/wpe",
                              "vars/model/ln_f/g", "vars/model/ln_f/language_scale_shift/scale",
                              "vars/model/h1/ln_2/language_scale_shift/shift",
                              "vars/model/h0/attn/c_attn/w", "vars/model/h1/mlp/c_proj/b"}) {
    auto store = seeded_store(arch, 3);
    ASSERT_EQ(store->tensors.erase(missing), 1u) << missing;
    auto model = build_cpu_model(store, arch.n_layers, arch.n_head);
    ASSERT_FALSE(model.has_value()) << missing;
    EXPECT_EQ(model.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(*model.error().text(), missing);
  }
}

// Blocks 2 and 6 both fail; which error is recorded first depends on pool timing, so either name
// is accepted.
TEST(BuildCpuModel, OfTwoFailingBlocksExactlyOneErrorIsReturned) {
  auto arch = tiny_architecture(8, 2, 32, 224);
  auto store = seeded_store(arch, 3);
  store->tensors.erase("vars/model/h2/mlp/c_fc/b");
  store->tensors.erase("vars/model/h6/ln_1/g");
  auto model = build_cpu_model(store, arch.n_layers, arch.n_head);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().kind(), ErrorKind::NotFound);
  EXPECT_THAT(*model.error().text(),
              ::testing::AnyOf("vars/model/h2/mlp/c_fc/b", "vars/model/h6/ln_1/g"));
}

// Broken invariants stop the building thread, also when they happen on a
// pool thread: the panic reaches the caller.
TEST(BuildCpuModel, MalformedTensorsStopTheBuild) {
  // Each case either overwrites tensors in a scratch store or alters the architecture before
  // seeding, and gives a substring that the panic message must contain.
  struct Case {
    const char* what;
    std::function<void(MemoryStore&, model_writer::Architecture&)> change;
    const char* message;
  };
  std::vector<Case> cases = {
      {"dense weights with a leading 2",
       [](MemoryStore& s, model_writer::Architecture&) {
         // A leading 2 breaks the rank check of the dense layer's first dimension.
         s.put("vars/model/h1/attn/c_attn/w", {2, 48, 32}, std::vector<f16>(2 * 48 * 32));
       },
       "w.dims()[0] == 1"},
      {"width not a multiple of 32",
       [](MemoryStore&, model_writer::Architecture& a) { a.width = 40; }, "40"},
      {"width not divisible by the heads",
       [](MemoryStore&, model_writer::Architecture& a) { a.n_head = 3; }, "96"},
      {"scale rows of length 0",
       [](MemoryStore& s, model_writer::Architecture&) {
         // Rows of length 0 trigger the zero-chunk stop before any row is split.
         s.put("vars/model/h0/ln_1/language_scale_shift/scale", {30, 0}, {});
         s.put("vars/model/h0/ln_1/language_scale_shift/shift", {30, 0}, {});
       },
       "chunk size must be non-zero"},
  };
  for (const auto& c : cases) {
    auto arch = tiny_architecture(2, 2, 32, 224);
    auto probe = arch;
    MemoryStore scratch;
    c.change(scratch, probe);
    auto store = seeded_store(probe, 3);
    // The scratch tensors overwrite the seeded ones with the same names.
    for (auto& [name, t] : scratch.tensors) store->tensors[name] = t;
    std::string message =
        panic_of([&] { (void)build_cpu_model(store, probe.n_layers, probe.n_head); });
    EXPECT_THAT(message, HasSubstr(c.message)) << c.what;
  }
}

TEST(BuildCpuModel, AFailedProcessorCheckIsAMsgErrorOfBuildAndEvaluate) {
  auto arch = tiny_architecture(1, 2, 32, 224);
  auto store = seeded_store(arch, 3);
  CpuModel model = testing::build_or_die(store, arch);
  test_support::EnvScope env;
  // The model is built before the variable is set, so evaluation fails on an already built model;
  // the check afterwards shows the failed call wrote no cache position.
  env.set("CHECK_SUPPORTED_PANIC", "0");
  auto built = build_cpu_model(store, 1, 2);
  auto evaluated = evaluate_model(model, {ModelInput{{1}, 0, {}}});
  // The variable is cleared before any ASSERT can return early, so later tests run with it unset.
  env.set("CHECK_SUPPORTED_PANIC", nullptr);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), ErrorKind::Msg);
  EXPECT_EQ(built.error().display(), "CHECK_SUPPORTED_PANIC=1");
  ASSERT_FALSE(evaluated.has_value());
  EXPECT_EQ(evaluated.error().display(), "CHECK_SUPPORTED_PANIC=1");
  EXPECT_EQ(model.blocks[0].attn.items[0].heads[0].positions(), 0u);
}

}  // namespace
}  // namespace cpu_model

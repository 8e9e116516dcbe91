// Assembly of the engine's model from a loaded file: the blocks in layer
// order, the work buffers' sizes, and the models it refuses.

#include "dive/orvel_local/assembly.h"

#include <gtest/gtest.h>

#include "base/test_support/temp_dir.h"
#include "dive/orvel_local/engine_test_support.h"

namespace orvel_local {
namespace {

using testing::kSmallArchitecture;
using testing::small_downloaded_model;

// The 48 rows are max_batches 3 times max_simul_tokens 16, so the embeddings buffer holds 48 rows
// of width 32 and the logits buffer holds 48 rows of the 50257-word vocabulary.
TEST(Assembly, SixLayersGiveSixBlocksAndTheWorkBuffersOf48Rows) {
  test_support::TempDir dir("assembly");
  auto arch = kSmallArchitecture;
  arch.n_layers = 6;
  auto model = assemble_cpu_model(small_downloaded_model(dir.path(), {}, arch));
  ASSERT_TRUE(model.has_value()) << model.error().text();
  EXPECT_EQ(model->blocks.size(), 6u);
  EXPECT_EQ(model->hparams.n_layers, 6u);
  EXPECT_EQ(model->hparams.max_batches, 3u);
  EXPECT_EQ(model->hparams.max_simul_tokens, 16u);
  EXPECT_EQ(model->vocab_size(), 50257u);
  EXPECT_EQ(model->embeddings.len(), 32u * 48);
  EXPECT_EQ(model->logits_f32.len(), 50257u * 48);
}

TEST(Assembly, ModelsThatCannotBeServedAreRefusedAsCpuModelErrors) {
  struct Case {
    std::string drop;
    std::uint64_t n_layers, n_head;
    std::string text;
  };
  // The two NotFound cases drop a tensor that check_servable looks up, and n_layers is 1 so those
  // lookups are reached. The last two fail the head check against the width 32.
  const Case cases[] = {
      {"vars/model/wte", 1, 2, "NotFound"},
      {"vars/model/h0/mlp/c_fc/w", 1, 2, "NotFound"},
      {"", 0, 2, "the model cannot be served: it has no blocks"},
      {"", 1, 0, "the model cannot be served: 0 heads do not divide the width 32"},
      {"", 1, 3, "the model cannot be served: 3 heads do not divide the width 32"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir("assembly");
    auto downloaded = small_downloaded_model(dir.path(), c.drop);
    // Only the metadata changes, so the file keeps its width of 32 while the layer and head counts
    // vary.
    downloaded.metadata.arch = {c.n_layers, c.n_head};
    auto model = assemble_cpu_model(downloaded);
    ASSERT_FALSE(model.has_value()) << c.text;
    // Lookup failures are wrapped by Error::from_cpu_model, so every case, NotFound included, has
    // the CpuModel kind.
    EXPECT_EQ(model.error().kind(), LocalErrorKind::CpuModel);
    EXPECT_EQ(model.error().text(), c.text);
  }
}

}  // namespace
}  // namespace orvel_local

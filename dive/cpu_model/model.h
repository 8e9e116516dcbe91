#pragma once
// The engine's language model in memory: a GPT-2-style decoder whose layer
// norms are shifted and scaled per programming language, whose input adds a
// newline-count embedding, and whose output layer reuses the token-embedding
// table; and its assembly from the tensors of a loaded model file.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dive/aligned/aligned_vec.h"
#include "dive/cpu_model/attention.h"
#include "dive/cpu_model/layers.h"
#include "dive/cpu_model_error/error.h"
#include "dive/model_file_protocol/model_file.h"

namespace cpu_model {

using model_file_protocol::Tensor;
using model_file_protocol::WeightStore;

struct HParams {
  std::size_t n_layers = 0;
  std::size_t n_head = 0;
  // Most inputs evaluated together; also the number of attention slots.
  std::size_t max_batches = 3;
  // Most tokens one input carries in one call.
  std::size_t max_simul_tokens = 16;
};

// Name components below which tensors are looked up in a store.
struct TensorPath {
  std::vector<std::string> components;
  std::shared_ptr<const WeightStore> store;
};

// A copy of `path` with `name` added.
TensorPath tensor_path_push(const TensorPath& path, std::string name);
// The tensor "<components joined by '/'>/<name>", or the store's NotFound.
std::expected<std::shared_ptr<const Tensor>, Error> lookup_tensor(const TensorPath& path,
                                                                  std::string_view name);

// "w" [1, n_out, n_in] and "b" [n_out] under the path, shared with the store.
std::expected<Dense, Error> build_dense_layer(const TensorPath& path);
// "g", "b" and "language_scale_shift/scale", "/shift" under the path; the
// parameters are copied once and shared by the 48 row items.
std::expected<LayerNorm, Error> build_layer_norm(const TensorPath& path, const HParams& hparams);
// The output layer over the token table [V, d], with a zero bias.
Dense build_logits_layer(const Tensor& wte);

struct TransformerBlock {
  LayerNorm ln_1;
  BatchedDense c_attn;
  AttentionLayer attn;
  BatchedDense attn_c_proj;
  LayerNorm ln_2;
  BatchedDense c_fc;
  BatchedDense mlp_c_proj;
};

// Block i of the scope "h<i>" below `root` ("vars"/"model").
std::expected<TransformerBlock, Error> build_transformer_block(std::size_t i,
                                                               const TensorPath& root,
                                                               const HParams& hparams);

struct CpuModel {
  std::vector<TransformerBlock> blocks;
  LayerNorm ln_f;
  BatchedDense logits_layer;
  // The summed input embeddings of a call, 48 rows of d.
  AlignedVec<f16> embeddings;
  aligned::Shared<f16> wte;
  aligned::Shared<f16> wpe;
  aligned::Shared<f16> wne;
  // Scores widened to single precision, 48 rows of V.
  AlignedVec<float> logits_f32;
  std::size_t max_batches = 0;
  std::size_t d_model = 0;
  HParams hparams;
  // Dense inputs widened once per layer call: 48 rows of the widest input.
  AlignedVec<float> widened;
  // Slots of the next call whose caches begin alike, as whoever wrote the
  // caches says (see multi_head_attention); none when fewer than two slots.
  SharedCache shared_cache;
  // Results that the next product takes widened, written so by the pieces
  // that computed them: up to 7 rows of the widest layer.
  AlignedVec<float> widened_results;

  std::size_t vocab_size() const { return logits_layer.c.n_out; }
};

// Assembles the model of `n_layers` blocks with `n_head` heads from a loaded
// model file. The blocks are built on the pool; the first error recorded
// wins. Fails with Msg when the processor cannot run the kernels, NotFound
// for a missing tensor.
std::expected<CpuModel, Error> build_cpu_model(std::shared_ptr<const WeightStore> store,
                                               std::size_t n_layers, std::size_t n_head);

}  // namespace cpu_model

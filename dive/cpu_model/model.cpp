/*
 * Assembles the in-memory model from a weight store, resolving each tensor by a slash-joined path
 * under "vars/model". Dense layers share their weight buffers with the store, while layer norms
 * copy their parameters once and share that copy across every row item. Blocks are built in
 * parallel on the pool into index-ordered slots, and the first recorded error cancels the indices
 * not yet started. After the blocks, the final layer norm, the embedding tables and the logits
 * layer are attached, and the scratch buffers are sized from the widest dense input.
 */
#include "dive/cpu_model/model.h"

#include <fmt/ranges.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "base/pool/pool.h"
#include "dive/cpu_model/cpu_check.h"
#include "dive/cpu_model/invariant.h"

namespace cpu_model {
namespace {

// Each component is followed by '/', then the name: {"vars","model"} with "wte" gives
// "vars/model/wte"; with no components the result is just the name.
std::string joined(const TensorPath& path, std::string_view name) {
  std::string full;
  for (const auto& c : path.components) {
    full += c;
    full += '/';
  }
  full += name;
  return full;
}

// Copies the tensor's halves into a new aligned buffer, so the layer norm owns its parameters
// rather than pointing into the store.
AlignedVec<f16> copy_of(const Tensor& t) {
  return AlignedVec<f16>::from_slice(t.data());
}

}  // namespace

TensorPath tensor_path_push(const TensorPath& path, std::string name) {
  TensorPath out = path;
  out.components.push_back(std::move(name));
  return out;
}

std::expected<std::shared_ptr<const Tensor>, Error> lookup_tensor(const TensorPath& path,
                                                                  std::string_view name) {
  return path.store->get(joined(path, name));
}

// Both tensors are looked up before any shape check, so a missing "b" is returned as an error,
// while a wrong shape stops with the check's message.
std::expected<Dense, Error> build_dense_layer(const TensorPath& path) {
  auto w = lookup_tensor(path, "w");
  if (!w) return std::unexpected(std::move(w.error()));
  auto b = lookup_tensor(path, "b");
  if (!b) return std::unexpected(std::move(b.error()));
  const auto& wd = (*w)->dims();
  const auto& bd = (*b)->dims();
  check_eq(wd.size(), 3u, "w.dims().len() == 3");
  check_eq(bd.size(), 1u, "b.dims().len() == 1");
  check_eq(wd[0], 1u, "w.dims()[0] == 1");
  check_eq(wd[1], bd[0], "w.dims()[1] == b.dims()[0]");
  // The weights are [1, n_out, n_in], so wd[2] is passed as n_in and wd[1] as n_out.
  return dense_new(wd[2], wd[1], (*w)->shared_data(), (*b)->shared_data());
}

std::expected<LayerNorm, Error> build_layer_norm(const TensorPath& path, const HParams& hparams) {
  auto g = lookup_tensor(path, "g");
  if (!g) return std::unexpected(std::move(g.error()));
  auto b = lookup_tensor(path, "b");
  if (!b) return std::unexpected(std::move(b.error()));
  check_eq((*g)->dims().size(), 1u, "g.dims().len() == 1");
  check_eq((*b)->dims().size(), 1u, "b.dims().len() == 1");
  check_eq((*g)->dims()[0], (*b)->dims()[0], "g.dims()[0] == b.dims()[0]");
  auto params = std::make_shared<LayerNormParams>();
  params->g = copy_of(**g);
  params->b = copy_of(**b);

  // Per-language parameters sit one level deeper, at "<path>/language_scale_shift/scale" and
  // "/shift".
  TensorPath lss = tensor_path_push(path, "language_scale_shift");
  auto scale = lookup_tensor(lss, "scale");
  if (!scale) return std::unexpected(std::move(scale.error()));
  auto shift = lookup_tensor(lss, "shift");
  if (!shift) return std::unexpected(std::move(shift.error()));
  const auto& sd = (*scale)->dims();
  const auto& hd = (*shift)->dims();
  check_eq(sd.size(), 2u, "scale.dims().len() == 2");
  check_eq(hd.size(), 2u, "shift.dims().len() == 2");
  check_eq(sd[0], hd[0], "scale.dims()[0] == shift.dims()[0]");
  check_eq(sd[1], hd[1], "scale.dims()[1] == shift.dims()[1]");
  // r is the row length: a [30, 32] scale becomes 30 rows of 32 halves. A zero r would make
  // splitting meaningless, hence the explicit stop.
  const std::size_t r = sd[1];
  if (r == 0) panic_support::panic("chunk size must be non-zero");
  params->scale_rows = AlignedVec<f16>::split_rows((*scale)->data(), r);
  params->shift_rows = AlignedVec<f16>::split_rows((*shift)->data(), r);

  const std::size_t n = params->g.len();
  check_eq(n, params->b.len(), "g.len() == b.len()");
  // Only row 0 is compared with the width n, so every row is assumed to have the same length as
  // the first.
  check(!params->scale_rows.empty(), "index out of bounds: the len is 0 but the index is 0");
  check(!params->shift_rows.empty(), "index out of bounds: the len is 0 but the index is 0");
  check_eq(params->scale_rows[0].len(), n, "scale_rows[0].len() == n");
  check_eq(params->shift_rows[0].len(), n, "shift_rows[0].len() == n");

  if (hparams.max_batches == 0) panic_support::panic("attempt to divide by zero");
  // With the defaults of 3 batches and 16 tokens this is 48 row items, and items_per_batch below
  // is 48 / 3 = 16.
  const std::size_t n_rows = hparams.max_batches * hparams.max_simul_tokens;
  // The parameters are read-only: one copy serves every row item.
  std::shared_ptr<const LayerNormParams> shared = std::move(params);
  LayerNorm ln;
  ln.items.assign(n_rows, LayerNormRow{shared, kNoLanguage});
  ln.output = AlignedVec<f16>::zeroed(n * n_rows);
  ln.n_in = n;
  ln.n_out = n;
  ln.items_per_batch = n_rows / hparams.max_batches;
  ln.by_batch = false;
  return ln;
}

Dense build_logits_layer(const Tensor& wte) {
  const auto& dims = wte.dims();
  // Any rank other than 2 stops the build, with the formatted dims as the message.
  if (dims.size() != 2) panic_support::panic(fmt::format("{}", dims));
  // The token table is [V, d], so a row is read per output score: with d = 32 and V = 224 the
  // layer maps 32 inputs to 224 outputs.
  const std::size_t n_in = dims[1], n_out = dims[0];
  auto bias = aligned::share(AlignedVec<f16>::zeroed(n_out));
  return dense_new(n_in, n_out, wte.shared_data(), std::move(bias));
}

std::expected<TransformerBlock, Error> build_transformer_block(std::size_t i,
                                                               const TensorPath& root,
                                                               const HParams& hparams) {
  TensorPath p = tensor_path_push(root, "h" + std::to_string(i));
  auto ln_1 = build_layer_norm(tensor_path_push(p, "ln_1"), hparams);
  if (!ln_1) return std::unexpected(std::move(ln_1.error()));
  TensorPath a = tensor_path_push(p, "attn");
  auto c_attn = build_dense_layer(tensor_path_push(a, "c_attn"));
  if (!c_attn) return std::unexpected(std::move(c_attn.error()));
  auto c_proj = build_dense_layer(tensor_path_push(a, "c_proj"));
  if (!c_proj) return std::unexpected(std::move(c_proj.error()));

  if (hparams.n_head == 0) {
    panic_support::panic("attempt to calculate the remainder with a divisor of zero");
  }
  // The model width comes from c_attn's input size; with d = 32 and 2 heads, head_dim is 16. If d
  // is not a multiple of the head count, the build stops with c_attn's n_out as the message.
  const std::size_t d = c_attn->n_in;
  if (d % hparams.n_head != 0) panic_support::panic(std::to_string(c_attn->n_out));
  const std::size_t head_dim = d / hparams.n_head;
  if (hparams.max_batches == 0) panic_support::panic("attempt to divide by zero");
  const std::size_t max_rows = hparams.max_batches * hparams.max_simul_tokens;
  // One empty slot is built here and handed to attention_layer together with max_batches, which
  // sets the layer's slot count.
  AttentionSlot slot = AttentionSlot::empty(hparams.n_head, head_dim);
  AttentionLayer attn = attention_layer(slot, hparams.max_batches, d, max_rows);

  auto ln_2 = build_layer_norm(tensor_path_push(p, "ln_2"), hparams);
  if (!ln_2) return std::unexpected(std::move(ln_2.error()));
  TensorPath m = tensor_path_push(p, "mlp");
  auto c_fc = build_dense_layer(tensor_path_push(m, "c_fc"));
  if (!c_fc) return std::unexpected(std::move(c_fc.error()));
  auto mlp_c_proj = build_dense_layer(tensor_path_push(m, "c_proj"));
  if (!mlp_c_proj) return std::unexpected(std::move(mlp_c_proj.error()));

  return TransformerBlock{std::move(*ln_1),
                          batched_dense(std::move(*c_attn), max_rows),
                          std::move(attn),
                          batched_dense(std::move(*c_proj), max_rows),
                          std::move(*ln_2),
                          batched_dense(std::move(*c_fc), max_rows),
                          batched_dense(std::move(*mlp_c_proj), max_rows)};
}

std::expected<CpuModel, Error> build_cpu_model(std::shared_ptr<const WeightStore> store,
                                               std::size_t n_layers, std::size_t n_head) {
  // The batch and token limits are fixed here at 3 and 16, so every row buffer below holds 48
  // rows.
  HParams hparams{n_layers, n_head, 3, 16};
  // The processor check runs before any tensor is read, so an unsupported processor is reported as
  // a Msg error even when the store is incomplete.
  if (auto supported = check_cpu_supported(); !supported) {
    return std::unexpected(Error::msg(supported.error()));
  }
  TensorPath root{{"vars", "model"}, std::move(store)};

  // Blocks on the pool, each index in its own piece; results land in index
  // order. The first error in time wins and stops the indices not yet begun.
  std::vector<std::optional<TransformerBlock>> built(n_layers);
  std::mutex error_lock;
  std::optional<Error> first_error;
  std::atomic<bool> stop{false};
  // An index that has already begun when another fails still finishes and stores its block; only
  // indices reached after the stop flag is seen are skipped.
  pool::parallel_for(n_layers, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      auto block = build_transformer_block(i, root, hparams);
      if (!block) {
        std::lock_guard lock(error_lock);
        if (!first_error) first_error = std::move(block.error());
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      built[i] = std::move(*block);
    }
  });
  // A block error is returned before ln_f and the tables are looked up, so it takes precedence
  // over any later missing tensor.
  if (first_error) return std::unexpected(std::move(*first_error));

  CpuModel model;
  model.blocks.reserve(n_layers);
  // Without a recorded error every index ran to completion, so each optional is filled.
  for (auto& b : built) model.blocks.push_back(std::move(*b));
  built.clear();

  auto ln_f = build_layer_norm(tensor_path_push(root, "ln_f"), hparams);
  if (!ln_f) return std::unexpected(std::move(ln_f.error()));
  model.ln_f = std::move(*ln_f);

  // Zero layers leave no block to take the width from, so the build stops here.
  if (model.blocks.empty())
    panic_support::panic("index out of bounds: the len is 0 but the index is 0");
  const std::size_t d = model.blocks[0].c_fc.c.n_in;
  const std::size_t max_rows = hparams.max_batches * hparams.max_simul_tokens;
  model.embeddings = AlignedVec<f16>::zeroed(d * max_rows);

  auto wte = lookup_tensor(root, "wte");
  if (!wte) return std::unexpected(std::move(wte.error()));
  model.logits_layer = batched_dense(build_logits_layer(**wte), max_rows);
  auto wpe = lookup_tensor(root, "wpe");
  if (!wpe) return std::unexpected(std::move(wpe.error()));
  auto wne = lookup_tensor(root, "wne");
  if (!wne) return std::unexpected(std::move(wne.error()));
  model.wte = (*wte)->shared_data();
  model.wpe = (*wpe)->shared_data();
  model.wne = (*wne)->shared_data();

  check_eq(model.logits_layer.c.n_in, d, "logits_layer.c.n_in == d_model");
  if (d == 0) panic_support::panic("attempt to divide by zero");
  // The table length divided by d gives its row count, for example 224 * 32 / 32 = 224, which must
  // equal the logits layer's output count.
  check_eq(model.wte->len() / d, model.logits_layer.c.n_out, "wte rows == logits_layer.c.n_out");
  model.logits_f32 = AlignedVec<float>::zeroed(model.logits_layer.output.len());
  model.max_batches = hparams.max_batches;
  model.d_model = d;
  model.hparams = hparams;

  // The widest input over the logits layer and the four dense layers of every block sizes the
  // shared float buffer, so any one of them fits: widest * 48 floats.
  std::size_t widest = model.logits_layer.c.n_in;
  for (const auto& b : model.blocks) {
    for (const BatchedDense* l : {&b.c_attn, &b.attn_c_proj, &b.c_fc, &b.mlp_c_proj}) {
      widest = std::max(widest, l->c.n_in);
    }
  }
  model.widened = AlignedVec<float>::zeroed(widest * max_rows);
  // The results buffer holds at most kRowsAsTheyAre - 1 rows, and fewer when max_rows is smaller.
  model.widened_results =
      AlignedVec<float>::zeroed(widest * std::min(max_rows, kRowsAsTheyAre - 1));
  return model;
}

}  // namespace cpu_model

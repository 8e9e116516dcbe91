#include "dive/cpu_model/forward.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "dive/cpu_model/cpu_check.h"
#include "dive/cpu_model/invariant.h"
#include "dive/matmul/matmul.h"

namespace cpu_model {
namespace {

Error out_of_range() {
  return Error(ErrorKind::OutOfRange);
}

// Adds row j of `table` (rows of d values) to `row`, rounding after the sum.
std::expected<void, Error> add_row(const AlignedVec<f16>& table, std::size_t j, std::size_t d,
                                   f16* row) {
  if ((j + 1) * d > table.len()) return std::unexpected(out_of_range());
  matmul::add_f16_inplace(d, table.data() + j * d, row);
  return {};
}

// Checks the batch, sets the row languages and writes the embeddings; then
// runs every block. Returns the last block's output view.
// With `last_rows_only`, row j of the final layer norm is input j's last
// token; otherwise row r is token r.
std::expected<BatchView, Error> run_blocks(CpuModel& model, const std::vector<ModelInput>& batch,
                                           bool last_rows_only) {
  if (auto supported = check_cpu_supported(); !supported) {
    return std::unexpected(Error::msg(supported.error()));
  }
  const std::size_t max_simul = model.hparams.max_simul_tokens;
  if (batch.empty()) panic_support::panic("index out of bounds: the len is 0 but the index is 0");
  const std::size_t t = batch[0].tokens.size();
  check(t <= max_simul, "assertion failed: x.tokens.len() <= self.hparams.max_simul_tokens");
  if (batch.size() > 1) {
    if (t > 1) panic_support::panic(debug_string(batch));
    for (const auto& input : batch) {
      check_eq(input.tokens.size(), t, "x.tokens.len() == batch[0].tokens.len()");
    }
  }
  const std::size_t k = batch.size();
  const std::size_t rows = k * t;

  std::vector<std::size_t> languages;
  languages.reserve(k);
  for (const auto& input : batch) {
    if (input.language_id < 0) return std::unexpected(out_of_range());
    languages.push_back(static_cast<std::size_t>(input.language_id));
  }

  // Every row item that this call evaluates takes its input's language.
  auto set_rows = [&](LayerNorm& ln, std::size_t n_rows,
                      auto input_of_row) -> std::expected<void, Error> {
    check(n_rows <= ln.items.size(), "index out of bounds: layer norm row");
    const std::size_t available = ln.language_rows();
    for (std::size_t r = 0; r < n_rows; ++r) {
      std::size_t language = languages[input_of_row(r)];
      if (language >= available) return std::unexpected(out_of_range());
      ln.items[r].language = language;
    }
    return {};
  };
  auto by_token = [t](std::size_t r) { return r / t; };
  for (auto& block : model.blocks) {
    if (auto ok = set_rows(block.ln_1, rows, by_token); !ok) return std::unexpected(ok.error());
    if (auto ok = set_rows(block.ln_2, rows, by_token); !ok) return std::unexpected(ok.error());
  }
  if (!last_rows_only) {
    if (auto ok = set_rows(model.ln_f, rows, by_token); !ok) return std::unexpected(ok.error());
  } else {
    // Row j of the final layer norm is input j's last token.
    auto by_input = [](std::size_t j) { return j; };
    if (auto ok = set_rows(model.ln_f, k, by_input); !ok) return std::unexpected(ok.error());
  }

  const std::size_t d = model.d_model;
  for (std::size_t b = 0; b < k; ++b) {
    const ModelInput& input = batch[b];
    const std::size_t begin = b * t * d;
    check(begin + t * d <= model.embeddings.len(), "assertion failed: embedding region in bounds");
    f16* region = model.embeddings.data() + begin;
    std::memset(region, 0, t * d * sizeof(f16));
    // The count of newlines before a token selects its newline embedding.
    std::size_t nl = static_cast<std::size_t>(
        std::count(input.past_tokens.begin(), input.past_tokens.end(), orvel::kNewlineId));
    const std::size_t past = input.past_tokens.size();
    for (std::size_t i = 0; i < t; ++i) {
      f16* row = region + i * d;
      const std::uint32_t token = input.tokens[i];
      if (auto ok = add_row(*model.wte, token, d, row); !ok) return std::unexpected(ok.error());
      if (auto ok = add_row(*model.wne, nl, d, row); !ok) return std::unexpected(ok.error());
      if (auto ok = add_row(*model.wpe, past + i, d, row); !ok) {
        return std::unexpected(ok.error());
      }
      if (token == orvel::kNewlineId) ++nl;
    }
  }

  // The pieces of a product finish its columns (GELU, the residual sum, the
  // widening that a next product of a few rows wants) while they are still
  // in their cores' caches, instead of one thread passing over all rows
  // afterwards while the others wait; the layer norms write their few rows
  // widened as well.
  std::span<float> wide_results, wide_inputs;
  if (rows < kRowsAsTheyAre) {
    wide_results = model.widened_results.as_mut_slice();
    wide_inputs = model.widened.as_mut_slice();
  }
  const SharedCache* shared = model.shared_cache.slots.size() >= 2 ? &model.shared_cache : nullptr;
  BatchView x{std::span<const f16>(model.embeddings.data(), rows * d), k, d};
  for (std::size_t i = 0; i < model.blocks.size(); ++i) {
    TransformerBlock& block = model.blocks[i];
    BatchView a = layer_norm_forward(block.ln_1, x, wide_inputs);
    BatchView q = dense_forward(block.c_attn, a, model.widened);
    check_eq(q.elt_size, block.attn.n_in, "c_attn width == attn.n_in");
    BatchView att = multi_head_attention(block.attn, q, wide_results, shared);
    check_eq(att.data.size(), x.data.size(), "attention output length == input length");
    const f16* residual = x.data.data();
    if (last_rows_only && t > 1 && i + 1 == model.blocks.size()) {
      // A prompt chunk whose next-token scores are all that is asked: past
      // the last block's attention only the last row goes on. Every row's
      // keys and values are in the cache by now, the other rows' outputs
      // would be dropped, and a row's products are the same in any batch.
      // (A chunk of several tokens is one input.)
      att = BatchView{att.data.subspan((t - 1) * d, d), 1, d};
      residual += (t - 1) * d;
    }
    BatchView p = dense_forward(block.attn_c_proj, att, model.widened,
                                {.gelu = false, .residual = residual, .widened = {}});
    check_eq(p.data.size(), att.data.size(), "attn_c_proj output length == input length");
    BatchView m = layer_norm_forward(block.ln_2, p, wide_inputs);
    BatchView f = dense_forward(block.c_fc, m, model.widened,
                                {.gelu = true, .residual = nullptr, .widened = wide_results});
    BatchView o = dense_forward(block.mlp_c_proj, f, model.widened,
                                {.gelu = false, .residual = p.data.data(), .widened = {}});
    check_eq(o.data.size(), p.data.size(), "mlp_c_proj output length == input length");
    x = BatchView{o.data, k, d};
  }
  return x;
}

}  // namespace

std::string debug_string(const ModelInput& input) {
  return fmt::format("ModelInput {{ tokens: [{}], language_id: {}, past_tokens: [{}] }}",
                     fmt::join(input.tokens, ", "), input.language_id,
                     fmt::join(input.past_tokens, ", "));
}

std::string debug_string(const std::vector<ModelInput>& batch) {
  std::string out = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(batch[i]);
  }
  return out + "]";
}

std::expected<std::span<const f16>, Error> evaluate_model(CpuModel& model,
                                                          std::vector<ModelInput> batch) {
  auto x = run_blocks(model, batch, false);
  if (!x) return std::unexpected(std::move(x.error()));
  BatchView y = layer_norm_forward(model.ln_f, *x);
  BatchView z = dense_forward(model.logits_layer, y, model.widened);
  return z.data;
}

std::expected<std::vector<std::span<const float>>, Error> evaluate_next_token_logits(
    CpuModel& model, std::vector<ModelInput> batch) {
  if (batch.empty()) panic_support::panic("assertion failed: !batch.is_empty()");
  const std::size_t t = batch[0].tokens.size();
  if (t == 0) panic_support::panic("attempt to subtract with overflow");
  auto x = run_blocks(model, batch, true);
  if (!x) return std::unexpected(std::move(x.error()));
  // The rows whose scores are asked for: each input's last token (the only
  // rows left where the last block kept only those).
  const bool only_last_rows = x->rows() == batch.size();
  std::vector<std::size_t> last_rows(batch.size());
  for (std::size_t b = 0; b < batch.size(); ++b) last_rows[b] = only_last_rows ? b : b * t + t - 1;
  BatchView y = layer_norm_forward_rows(model.ln_f, *x, last_rows, model.widened.as_mut_slice());
  // The pieces widen their own scores.
  BatchView z = dense_forward(
      model.logits_layer, y, model.widened,
      {.gelu = false, .residual = nullptr, .widened = model.logits_f32.as_mut_slice()});
  check(z.data.data() == model.logits_layer.output.data(),
        "assertion failed: scores start at the output buffer");
  const std::size_t v = model.vocab_size();
  std::vector<std::span<const float>> out;
  out.reserve(batch.size());
  for (std::size_t b = 0; b < batch.size(); ++b) {
    out.emplace_back(model.logits_f32.data() + b * v, v);
  }
  return out;
}

}  // namespace cpu_model

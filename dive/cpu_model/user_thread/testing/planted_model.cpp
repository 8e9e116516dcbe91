#include "dive/cpu_model/user_thread/testing/planted_model.h"

#include "base/panic/panic.h"
#include "dive/aligned/aligned_vec.h"
#include "dive/matmul/fp16.h"
#include "dive/model_file_protocol/model_file.h"

namespace cpu_model::user_thread {
namespace {

// How strongly a chain token's embedding points along its own direction, and
// how strongly the feed-forward layer pushes towards the successor's.
constexpr float kEmbedding = 4.0f;
constexpr float kPush = 8.0f;
// How strongly a token outside the chain leads to the chain's first token.
constexpr float kStart = 40.0f;

}  // namespace

std::expected<std::shared_ptr<const Tensor>, Error> MemoryWeightStore::get(
    std::string_view name) const {
  auto it = tensors_.find(std::string(name));
  if (it == tensors_.end()) return std::unexpected(Error::not_found(std::string(name)));
  return it->second;
}

void MemoryWeightStore::put(const std::string& name, std::vector<std::uint64_t> dims,
                            std::vector<float> values) {
  std::vector<f16> halves(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) halves[i] = matmul::float_to_fp16(values[i]);
  tensors_[name] = std::make_shared<model_file_protocol::FileTensor>(
      std::make_shared<const std::vector<std::uint64_t>>(std::move(dims)),
      aligned::share(AlignedVec<f16>::from_vec(std::move(halves))));
}

std::shared_ptr<MemoryWeightStore> planted_weights(const PlantedModelPlan& plan) {
  const std::size_t d = plan.width, k = plan.chain.size();
  if (k + 1 > d) panic_support::panic("a planted chain needs a direction per token and one more");
  auto store = std::make_shared<MemoryWeightStore>();
  const std::string root = "vars/model/";
  auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.0f); };
  auto ones = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  auto layer_norm = [&](const std::string& path) {
    store->put(path + "/g", {d}, ones(d));
    store->put(path + "/b", {d}, zeros(d));
    store->put(path + "/language_scale_shift/scale", {plan.language_rows, d},
               zeros(plan.language_rows * d));
    store->put(path + "/language_scale_shift/shift", {plan.language_rows, d},
               zeros(plan.language_rows * d));
  };

  // Chain token i points along direction i; every other token is the zero row.
  std::vector<float> wte(plan.vocab * d, 0.0f);
  for (std::size_t i = 0; i < k; ++i) wte[plan.chain[i] * d + i] = kEmbedding;
  store->put(root + "wte", {plan.vocab, d}, std::move(wte));
  store->put(root + "wpe", {plan.positions, d}, zeros(plan.positions * d));
  store->put(root + "wne", {plan.positions, d}, zeros(plan.positions * d));
  layer_norm(root + "ln_f");

  for (std::size_t layer = 0; layer < plan.n_layers; ++layer) {
    const std::string h = root + "h" + std::to_string(layer) + "/";
    layer_norm(h + "ln_1");
    layer_norm(h + "ln_2");
    store->put(h + "attn/c_attn/w", {1, 3 * d, d}, zeros(3 * d * d));
    store->put(h + "attn/c_attn/b", {3 * d}, zeros(3 * d));
    store->put(h + "attn/c_proj/w", {1, d, d}, zeros(d * d));
    store->put(h + "attn/c_proj/b", {d}, zeros(d));
    // Hidden unit i fires on direction i (the normalised row is about
    // sqrt(d) there and slightly negative elsewhere) ...
    std::vector<float> fc(4 * d * d, 0.0f), fc_b(4 * d, 0.0f), proj(d * 4 * d, 0.0f);
    if (layer == 0) {
      for (std::size_t i = 0; i < k; ++i) {
        fc[i * d + i] = 1.0f;
        fc_b[i] = -1.0f;
        // ... and writes direction i + 1.
        proj[(i + 1) * 4 * d + i] = kPush;
        // Hidden unit k fires unless a chain direction does ...
        fc[k * d + i] = -1.0f;
      }
      fc_b[k] = 1.0f;
      // ... and then writes direction 0, the chain's first token.
      proj[0 * 4 * d + k] = kStart;
    }
    store->put(h + "mlp/c_fc/w", {1, 4 * d, d}, std::move(fc));
    store->put(h + "mlp/c_fc/b", {4 * d}, std::move(fc_b));
    store->put(h + "mlp/c_proj/w", {1, d, 4 * d}, std::move(proj));
    store->put(h + "mlp/c_proj/b", {d}, zeros(d));
  }
  return store;
}

std::expected<CpuModel, Error> build_planted_model(const PlantedModelPlan& plan) {
  return build_cpu_model(planted_weights(plan), plan.n_layers, plan.n_head);
}

}  // namespace cpu_model::user_thread

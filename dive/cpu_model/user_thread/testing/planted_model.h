#pragma once
// A small model with planted weights, for tests and benchmarks that need the
// engine to prefer a known continuation: after any token outside the chain it
// predicts the chain's first token, after chain token i the token i + 1, by a
// wide margin over every other token. The weights are built in memory over
// the full vocabulary, so that the real tokenizer's ids apply.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dive/cpu_model/model.h"
#include "dive/cpu_model_error/error.h"

namespace cpu_model::user_thread {

// Tensors held in memory under their names.
class MemoryWeightStore final : public WeightStore {
 public:
  std::expected<std::shared_ptr<const Tensor>, Error> get(std::string_view name) const override;
  void put(const std::string& name, std::vector<std::uint64_t> dims, std::vector<float> values);

 private:
  std::unordered_map<std::string, std::shared_ptr<const Tensor>> tensors_;
};

struct PlantedModelPlan {
  // Distinct token ids; at most width - 1 of them.
  std::vector<std::uint32_t> chain;
  std::size_t vocab = 50257;
  std::size_t width = 64;
  std::size_t n_layers = 1;
  std::size_t n_head = 2;
  std::size_t positions = 1024;
  std::size_t language_rows = 30;
};

// The weights of a planted model: attention that adds nothing, and a feed-
// forward layer that moves each chain token's direction to its successor's.
std::shared_ptr<MemoryWeightStore> planted_weights(const PlantedModelPlan& plan);

// The model assembled from the planted weights.
std::expected<CpuModel, Error> build_planted_model(const PlantedModelPlan& plan);

}  // namespace cpu_model::user_thread

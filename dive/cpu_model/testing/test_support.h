#pragma once
// Test support: weight stores in memory with the model writer's seeded
// weights (some tensors optionally zero), small models built from them,
// random values and the message of a panic.

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/panic/panic.h"
#include "dive/cpu_model/model.h"
#include "dive/matmul/fp16.h"
#include "tools/model_writer/model_writer.h"

namespace cpu_model::testing {

// The values in aligned memory that layers share.
inline aligned::Shared<f16> shared_f16(std::vector<f16> values) {
  return aligned::share(AlignedVec<f16>::from_vec(std::move(values)));
}

// `n` values drawn uniformly from [-1, 1).
inline std::vector<f16> random_f16(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<f16> v(n);
  for (auto& h : v) h = matmul::float_to_fp16(dist(gen));
  return v;
}

// Runs fn and returns the panic message it stopped with ("" when none).
template <typename F>
std::string panic_of(F&& fn) {
  try {
    fn();
  } catch (const panic_support::PanicException& e) {
    return e.info.message;
  }
  return "";
}

class MemoryStore final : public WeightStore {
 public:
  std::expected<std::shared_ptr<const Tensor>, Error> get(std::string_view name) const override {
    auto it = tensors.find(std::string(name));
    if (it == tensors.end()) return std::unexpected(Error::not_found(std::string(name)));
    return it->second;
  }

  void put(const std::string& name, std::vector<std::uint64_t> dims, std::vector<f16> values) {
    tensors[name] = std::make_shared<model_file_protocol::FileTensor>(
        std::make_shared<const std::vector<std::uint64_t>>(std::move(dims)),
        shared_f16(std::move(values)));
  }

  std::unordered_map<std::string, std::shared_ptr<const Tensor>> tensors;
};

// The tensors of `arch` with the writer's values for `seed`; a tensor whose
// name contains one of `zero` holds zeros.
inline std::shared_ptr<MemoryStore> seeded_store(const model_writer::Architecture& arch,
                                                 std::uint64_t seed,
                                                 const std::vector<std::string>& zero = {}) {
  auto store = std::make_shared<MemoryStore>();
  for (const auto& p : model_writer::tensor_list(arch)) {
    std::vector<f16> values(p.element_count());
    bool zeroed = false;
    for (const auto& z : zero) zeroed = zeroed || p.name.find(z) != std::string::npos;
    if (!zeroed) model_writer::fill_tensor(p, seed, values);
    store->put(p.name, p.dims, std::move(values));
  }
  return store;
}

inline model_writer::Architecture tiny_architecture(std::uint64_t layers = 2,
                                                    std::uint64_t heads = 2,
                                                    std::uint64_t width = 32,
                                                    std::uint64_t vocab = 224) {
  model_writer::Architecture arch;
  arch.n_layers = layers;
  arch.n_head = heads;
  arch.width = width;
  arch.vocab = vocab;
  arch.positions = 1024;
  arch.language_rows = 30;
  return arch;
}

inline CpuModel build_or_die(std::shared_ptr<const WeightStore> store,
                             const model_writer::Architecture& arch) {
  auto model = build_cpu_model(std::move(store), arch.n_layers, arch.n_head);
  if (!model) throw std::runtime_error("build failed: " + model.error().debug());
  return std::move(*model);
}

// A model of `arch` with the writer's values for `seed`.
inline CpuModel seeded_model(const model_writer::Architecture& arch, std::uint64_t seed) {
  return build_or_die(seeded_store(arch, seed), arch);
}

}  // namespace cpu_model::testing

/*
 * Builds in-memory weight stores and small models for tests. MemoryStore maps tensor names to
 * shared tensors: put wraps dims and f16 values into a file tensor, and get hands back the stored
 * pointer or a not_found error. seeded_store walks the writer's tensor list for an architecture
 * and fills each tensor with the writer's seeded values, unless its name matches one of the zero
 * substrings. It puts each result into a fresh store. build_or_die turns such a store into a CPU
 * model and throws on failure, and tiny_architecture supplies a small default shape for all of
 * this.
 */
#pragma once
// Test support: weight stores in memory with the model writer's seeded
// weights (some tensors optionally zero), and small models built from them.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dive/cpu_model/model.h"
#include "tools/model_writer/model_writer.h"

namespace cpu_model::testing {

class MemoryStore final : public WeightStore {
 public:
  // The map is keyed by std::string, so the view is copied for the lookup; a missing name gives an
  // error carrying that name rather than a null pointer.
  std::expected<std::shared_ptr<const Tensor>, Error> get(std::string_view name) const override {
    auto it = tensors.find(std::string(name));
    if (it == tensors.end()) return std::unexpected(Error::not_found(std::string(name)));
    return it->second;
  }

  // Putting an existing name replaces its tensor.
  void put(const std::string& name, std::vector<std::uint64_t> dims, std::vector<f16> values) {
    tensors[name] = std::make_shared<model_file_protocol::FileTensor>(
        std::make_shared<const std::vector<std::uint64_t>>(std::move(dims)),
        aligned::share(AlignedVec<f16>::from_vec(std::move(values))));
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
    // The values start zeroed, so a zeroed tensor only has to skip the fill.
    std::vector<f16> values(p.element_count());
    bool zeroed = false;
    // This is a substring match: "attn", for example, zeroes every tensor whose name contains it.
    // The loop keeps running after a match, but the result does not change.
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
  // Positions and language rows are the same whatever the arguments are.
  arch.positions = 1024;
  arch.language_rows = 30;
  return arch;
}

inline CpuModel build_or_die(std::shared_ptr<const WeightStore> store,
                             const model_writer::Architecture& arch) {
  // Only the layer and head counts of arch are passed here.
  auto model = build_cpu_model(std::move(store), arch.n_layers, arch.n_head);
  // Throwing with the error's debug text makes a test stop with the reason, so callers never
  // handle the expected.
  if (!model) throw std::runtime_error("build failed: " + model.error().debug());
  return std::move(*model);
}

}  // namespace cpu_model::testing

/*
 * Checks that a loaded model file has the shape the engine's builder relies on, then builds the
 * engine's CpuModel from it. assemble_cpu_model requires a loaded file, runs check_servable, then
 * calls build_cpu_model with the layer and head counts from the metadata. Lookup and build
 * failures pass through as CpuModel errors, and shape problems become CpuModel Msg errors through
 * refused.
 */
#include "dive/orvel_local/assembly.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

namespace orvel_local {
namespace {

// Every refusal carries the same prefix, for example "the model cannot be served: it has no
// blocks".
Error refused(std::string why) {
  return Error::from_cpu_model(cpu_model::Error::msg("the model cannot be served: " + why));
}

// What the builder takes for granted: a table of [vocabulary, width] rows of
// the same width as the first block's input.
std::expected<void, Error> check_servable(const DownloadedModel& model) {
  // This is tested before any lookup, so a model with zero layers is refused even when its tensors
  // are missing.
  if (model.metadata.arch.n_layers == 0) return std::unexpected(refused("it has no blocks"));
  cpu_model::TensorPath root{{"vars", "model"}, model.loaded_model};
  auto wte = cpu_model::lookup_tensor(root, "wte");
  if (!wte) return std::unexpected(Error::from_cpu_model(std::move(wte.error())));
  const auto& dims = (*wte)->dims();
  if (dims.size() != 2 || dims[0] == 0 || dims[1] == 0) {
    return std::unexpected(
        refused(fmt::format("\"wte\" has dimensions [{}]", fmt::join(dims, ", "))));
  }
  auto c_fc = cpu_model::lookup_tensor(root, "h0/mlp/c_fc/w");
  if (!c_fc) return std::unexpected(Error::from_cpu_model(std::move(c_fc.error())));
  const auto& fc = (*c_fc)->dims();
  // The first block's c_fc weight must have three dimensions, and its last must equal the table's
  // width.
  if (fc.size() != 3 || fc[2] != dims[1]) {
    return std::unexpected(
        refused(fmt::format("the blocks' width differs from the width {} of \"wte\"", dims[1])));
  }
  std::uint64_t heads = model.metadata.arch.n_head;
  // Zero heads is tested before the modulo so it never divides by zero; with width 32, 3 heads
  // leave a remainder of 2 and are refused.
  if (heads == 0 || dims[1] % heads != 0) {
    return std::unexpected(
        refused(fmt::format("{} heads do not divide the width {}", heads, dims[1])));
  }
  return {};
}

}  // namespace

std::expected<cpu_model::CpuModel, Error> assemble_cpu_model(const DownloadedModel& model) {
  // A missing file is a plain message error, not a CpuModel one.
  if (!model.loaded_model) return std::unexpected(Error::from_msg("no model file is loaded"));
  if (auto servable = check_servable(model); !servable) return std::unexpected(servable.error());
  auto built = cpu_model::build_cpu_model(model.loaded_model, model.metadata.arch.n_layers,
                                          model.metadata.arch.n_head);
  if (!built) return std::unexpected(Error::from_cpu_model(std::move(built.error())));
  return std::move(*built);
}

}  // namespace orvel_local

#pragma once
// Assembly of the engine's transformer from the loaded model file: the
// engine's own builder, after the checks that let a model the engine cannot
// serve fail as an error instead of stopping the engine thread.

#include <expected>

#include "dive/cpu_model/model.h"
#include "dive/orvel_local/download_state.h"
#include "dive/orvel_local/error.h"

namespace orvel_local {

// The CpuModel of the loaded model, with n_layers and n_head from its
// metadata. A missing tensor is the engine's NotFound; a model without
// blocks, a "wte" that is not a table of two dimensions, a block width that
// differs from the table's, or heads that do not divide it, is refused with
// a Msg. Both as CpuModel.
std::expected<cpu_model::CpuModel, Error> assemble_cpu_model(const DownloadedModel& model);

}  // namespace orvel_local

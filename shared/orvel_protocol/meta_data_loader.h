#pragma once
// The built-in descriptions of the three general models, kept in the program
// as JSON texts and each decoded once, on its first use.

#include <string>
#include <string_view>

#include "shared/orvel_protocol/model_metadata.h"

namespace orvel_protocol::meta_data_loader {

// The embedded JSON text of a size's record.
std::string_view builtin_metadata_text(ModelSize size);

// The decoded record of a size; decoded on first use, then shared read-only.
// A second thread asking during the first decoding waits for it.
const ModelMetadata& builtin_record(ModelSize size);

// A copy of the size's record with model_hash replaced by `model_hash`.
// XSmall selects the 6-block record, Small the 12-block one and any other
// size the 24-block one. Never fails.
ModelMetadata builtin_model_metadata(ModelSize size, std::string model_hash);

}  // namespace orvel_protocol::meta_data_loader

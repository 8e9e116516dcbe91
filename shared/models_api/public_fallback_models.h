#pragma once
// The model that the engine settings name until settings arrive: the newest
// production-ready general XSmall model of the built-in list.

#include <optional>
#include <span>

#include "shared/models_api/model_metadata.h"

namespace models_api {

// Among production-ready XSmall records without a language, the latest
// upload instant; of those that share it, the later in the list. None when
// no record qualifies.
std::optional<ModelMetadata> choose_default_public_model(std::span<const ModelMetadata> models);

// Chosen from the built-in list on first use (which decodes that list);
// callers take copies.
const ModelMetadata& default_public_model();

}  // namespace models_api

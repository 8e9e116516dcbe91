#pragma once
// The model that the engine settings name until settings arrive: the newest
// production-ready general XSmall model of the built-in list.

#include "shared/models_api/model_metadata.h"

namespace models_api {

// Created on first use; callers take copies.
const ModelMetadata& default_public_model();

}  // namespace models_api

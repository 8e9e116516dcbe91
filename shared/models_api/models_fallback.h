#pragma once
// The built-in model list: the twelve public models, in a fixed order, for
// when neither the service nor the cache file can give a list, and as the
// source of the default public model.

#include <expected>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "shared/models_api/model_metadata.h"

namespace models_api {

// A JSON array of records; only whitespace may follow it.
std::expected<std::vector<ModelMetadata>, json::Error> decode_models_fallback(
    std::string_view text);

// Decodes the embedded list; a failure is a broken build and panics with the
// decoder's error.
std::vector<ModelMetadata> load_models_fallback();

// Decoded on first use, from whichever thread comes first; read-only after.
const std::vector<ModelMetadata>& models_fallback();

}  // namespace models_api

#pragma once
// ModelMetadata: one model of the models service, in the service's web form
// (lower camel-case keys). It names the model to download in the engine
// settings and fills the model list.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/decode.h"
#include "base/json/value.h"
#include "shared/models_api/upload_time.h"

namespace models_api {

enum class ModelSize { XSmall = 0, Small = 1, Medium = 2 };

inline constexpr std::array<std::string_view, 3> kModelSizeNames = {"XSmall", "Small", "Medium"};
inline std::string_view model_size_name(ModelSize size) {
  return kModelSizeNames[static_cast<size_t>(size)];
}

struct ModelMetadata {
  std::string model_id;
  UploadTime upload_time;
  // The model hash: CRC-32 of the model file without headers, 8 hex digits.
  std::string crc32_over_file_without_headers;
  ModelSize model_size = ModelSize::XSmall;
  // Present for a team's private model.
  std::optional<std::string> owned_by_team_id;
  std::optional<std::string> specialized_for_language;
  std::optional<std::string> source_type;
  std::optional<std::string> display_name;
  bool is_production_ready = false;
  bool is_manually_selectable = false;

  bool operator==(const ModelMetadata&) const = default;
};

// The JSON keys in field order.
inline constexpr std::array<std::string_view, 10> kModelMetadataKeys = {
    "modelId",
    "uploadTime",
    "crc32OverFileWithoutHeaders",
    "modelSize",
    "ownedByTeamId",
    "specializedForLanguage",
    "sourceType",
    "displayName",
    "isProductionReady",
    "isManuallySelectable"};

// The written form: all ten keys in field order, absent texts as null.
json::Value model_metadata_to_json(const ModelMetadata& model);

// Readers. A record is an object (keys matched exactly, others skipped with
// their values, each key at most once) or an array of the ten values in field
// order; optional texts may be null or left out of the object.
std::expected<ModelMetadata, json::Error> json_decode(json::Node node,
                                                      std::type_identity<ModelMetadata>);
// The size by name, or an object whose one key is the name with null.
std::expected<ModelSize, json::Error> json_decode(json::Node node, std::type_identity<ModelSize>);
std::expected<UploadTime, json::Error> json_decode(json::Node node, std::type_identity<UploadTime>);

// From a parsed JSON value (the model of a LocalSettings body).
std::expected<ModelMetadata, json::Error> deserialize_model_metadata(const json::Value& value);
// From JSON text; errors carry the line and column.
std::expected<ModelMetadata, json::Error> deserialize_model_metadata_from_text(
    std::string_view text);

// ModelMetadata { model_id: "...", upload_time: 2021-05-25T15:38:00+00:00, ... }
std::string debug_text(const ModelMetadata& model);

}  // namespace models_api

#pragma once
// ModelMetadata: one model of the models service, in the service's web form
// (lower camel-case keys), and GetModelsResponseBody, the service's model
// list. A record names the model to download in the engine settings, fills
// the model list and its cache file, and makes up the built-in list.
//
// Every reader takes a record as a map (keys matched exactly, others skipped
// with their values, each key at most once; in MessagePack also keyed by
// field position) or as an array of the values in field order, at every
// level.

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/date_time/date_time.h"
#include "base/json/decode.h"
#include "base/json/value.h"
#include "base/msgpack_read/reader.h"

namespace models_api {

enum class ModelSize { XSmall = 0, Small = 1, Medium = 2 };

inline constexpr std::array<std::string_view, 3> kModelSizeNames = {"XSmall", "Small", "Medium"};
inline std::string_view model_size_name(ModelSize size) {
  return kModelSizeNames[static_cast<size_t>(size)];
}

struct ModelMetadata {
  std::string model_id;
  // Keeps the offset it was read with; compares as an instant.
  date_time::DateTime upload_time;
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

struct GetModelsResponseBody {
  std::vector<ModelMetadata> data;

  bool operator==(const GetModelsResponseBody&) const = default;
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

// The written form: all ten keys in field order, absent texts as null, the
// upload time with its numeric offset.
json::Value model_metadata_to_json(const ModelMetadata& model);
// {"data": [...]} in list order.
json::Value get_models_response_to_json(const GetModelsResponseBody& body);
// The text of the models cache file: two-space indentation, one member or
// element per line, no newline at the end.
std::string get_models_response_text(const GetModelsResponseBody& body);

// JSON readers, found by json::decode<T>.
std::expected<ModelMetadata, json::Error> json_decode(json::Node node,
                                                      std::type_identity<ModelMetadata>);
std::expected<GetModelsResponseBody, json::Error> json_decode(
    json::Node node, std::type_identity<GetModelsResponseBody>);
// The size by name, or an object whose one key is the name with null.
std::expected<ModelSize, json::Error> json_decode(json::Node node, std::type_identity<ModelSize>);

// From a parsed JSON value (the model of a LocalSettings body).
std::expected<ModelMetadata, json::Error> deserialize_model_metadata(const json::Value& value);
// From JSON text (the model of the settings file); errors carry the line and
// column.
std::expected<ModelMetadata, json::Error> deserialize_model_metadata_from_text(
    std::string_view text);
// A reply body or the cache file's text; only whitespace may follow the value.
std::expected<GetModelsResponseBody, json::Error> deserialize_get_models_response_json(
    std::string_view text);

// MessagePack readers.
std::expected<ModelMetadata, msgpack_read::Error> deserialize_model_metadata_msgpack(
    msgpack_read::Node node);
// A whole reply body.
std::expected<GetModelsResponseBody, msgpack_read::Error> deserialize_get_models_response_msgpack(
    std::span<const std::uint8_t> bytes);

// ModelMetadata { model_id: "...", upload_time: 2021-05-25T15:38:00+00:00, ... }
std::string debug_text(const ModelMetadata& model);

// For the web records of this component: an array form with more values than
// the record has fields. Read from text, the reader stops where the closing
// bracket belongs ("trailing characters"); from a parsed value the length is
// refused.
json::Error too_many_values(json::Node array, std::size_t fields);
// Record options that report too many values that way.
json::RecordOptions web_record_options(std::size_t fields);

}  // namespace models_api

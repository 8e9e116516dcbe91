#include "shared/models_api/model_metadata.h"

#include "base/text/debug_record.h"

namespace models_api {
namespace {

json::Value optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

constexpr size_t kFieldCount = kModelMetadataKeys.size();

}  // namespace

std::expected<UploadTime, json::Error> json_decode(json::Node node,
                                                   std::type_identity<UploadTime>) {
  if (!node->is_string()) {
    return std::unexpected(json::invalid_type(node, "a formatted date and time string"));
  }
  auto time = UploadTime::parse(node->get_ref<const std::string&>());
  if (!time) return std::unexpected(node.error(std::move(time.error())));
  return *time;
}

std::expected<ModelSize, json::Error> json_decode(json::Node node, std::type_identity<ModelSize>) {
  if (!node->is_string() && !node->is_object()) {
    return std::unexpected(json::invalid_type(node, "string or map"));
  }
  return json::read_enum<ModelSize>(node, "ModelSize", kModelSizeNames);
}

std::expected<ModelMetadata, json::Error> json_decode(json::Node node,
                                                      std::type_identity<ModelMetadata>) {
  if (node->is_array() && node->size() > kFieldCount) {
    return std::unexpected(json::invalid_length(node, node->size(), "fewer elements in array"));
  }
  ModelMetadata m;
  auto read = json::read_record(
      node, "ModelMetadata",
      {json::required("modelId", m.model_id), json::required("uploadTime", m.upload_time),
       json::required("crc32OverFileWithoutHeaders", m.crc32_over_file_without_headers),
       json::required("modelSize", m.model_size),
       json::optional("ownedByTeamId", m.owned_by_team_id),
       json::optional("specializedForLanguage", m.specialized_for_language),
       json::optional("sourceType", m.source_type), json::optional("displayName", m.display_name),
       json::required("isProductionReady", m.is_production_ready),
       json::required("isManuallySelectable", m.is_manually_selectable)});
  if (!read) return std::unexpected(std::move(read.error()));
  return m;
}

std::expected<ModelMetadata, json::Error> deserialize_model_metadata(const json::Value& value) {
  return json::decode<ModelMetadata>(json::Node(value));
}

std::expected<ModelMetadata, json::Error> deserialize_model_metadata_from_text(
    std::string_view text) {
  return json::decode_text<ModelMetadata>(text);
}

json::Value model_metadata_to_json(const ModelMetadata& model) {
  json::Value out = json::Value::object();
  out["modelId"] = model.model_id;
  out["uploadTime"] = model.upload_time.to_string();
  out["crc32OverFileWithoutHeaders"] = model.crc32_over_file_without_headers;
  out["modelSize"] = std::string(model_size_name(model.model_size));
  out["ownedByTeamId"] = optional_text(model.owned_by_team_id);
  out["specializedForLanguage"] = optional_text(model.specialized_for_language);
  out["sourceType"] = optional_text(model.source_type);
  out["displayName"] = optional_text(model.display_name);
  out["isProductionReady"] = model.is_production_ready;
  out["isManuallySelectable"] = model.is_manually_selectable;
  return out;
}

std::string debug_text(const ModelMetadata& model) {
  auto optional_quoted = [](const std::optional<std::string>& s) { return text::debug_optional_quoted(s); };
  auto quoted = [](const std::string& s) { return text::debug_quoted(s); };
  return text::RecordWriter("ModelMetadata")
      .field("model_id", quoted(model.model_id))
      .field("upload_time", model.upload_time.to_string())
      .field("crc32_over_file_without_headers", quoted(model.crc32_over_file_without_headers))
      .field("model_size", model_size_name(model.model_size))
      .field("owned_by_team_id", optional_quoted(model.owned_by_team_id))
      .field("specialized_for_language", optional_quoted(model.specialized_for_language))
      .field("source_type", optional_quoted(model.source_type))
      .field("display_name", optional_quoted(model.display_name))
      .field("is_production_ready", text::debug_bool(model.is_production_ready))
      .field("is_manually_selectable", text::debug_bool(model.is_manually_selectable))
      .finish();
}

}  // namespace models_api

#include "shared/models_api/model_metadata.h"

#include "base/debug_text/debug_text.h"

namespace models_api {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::ordered_json model_metadata_to_json(const ModelMetadata& model) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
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
  using debug_text::optional_quoted;
  auto quoted = [](const std::string& s) { return debug_text::quoted(s); };
  return debug_text::RecordWriter("ModelMetadata")
      .field("model_id", quoted(model.model_id))
      .field("upload_time", model.upload_time.to_string())
      .field("crc32_over_file_without_headers", quoted(model.crc32_over_file_without_headers))
      .field("model_size", model_size_name(model.model_size))
      .field("owned_by_team_id", optional_quoted(model.owned_by_team_id))
      .field("specialized_for_language", optional_quoted(model.specialized_for_language))
      .field("source_type", optional_quoted(model.source_type))
      .field("display_name", optional_quoted(model.display_name))
      .field("is_production_ready", debug_text::boolean(model.is_production_ready))
      .field("is_manually_selectable", debug_text::boolean(model.is_manually_selectable))
      .finish();
}

}  // namespace models_api

/*
 * Reads ModelMetadata and the model list from JSON text, from parsed JSON values and from
 * MessagePack, and writes them back as JSON. Both readers describe a record as the same ordered
 * table of required and optional fields, each with its own small reader; that order must match
 * kModelMetadataKeys because the array form is matched by position. The writers emit all ten keys,
 * with null for absent texts and the size by name, which is a shape the readers accept again. The
 * cache file is the pretty-printed text of that writer.
 */
#include "shared/models_api/model_metadata.h"

#include "base/json/writer.h"
#include "base/text/debug_record.h"

namespace models_api {
namespace {

// Ten, taken from the key table so the too-many-values check follows it.
constexpr size_t kFieldCount = kModelMetadataKeys.size();
constexpr std::string_view kDateTimeExpected = "a formatted date and time string";

// Absent texts become JSON null rather than a missing key, so every written record carries all ten
// keys.
json::Value optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// Only a JSON string is accepted; a parse failure is wrapped by node.error so it is tied to this
// node.
std::expected<date_time::DateTime, json::Error> read_upload_time(json::Node node) {
  if (!node->is_string()) return std::unexpected(json::invalid_type(node, kDateTimeExpected));
  auto time = date_time::DateTime::parse(node->get_ref<const std::string&>());
  if (!time) return std::unexpected(node.error(std::move(time.error())));
  return *time;
}

// This overload parses the string node's raw bytes; a parse failure is not tied to the node.
std::expected<date_time::DateTime, msgpack_read::Error> read_upload_time(msgpack_read::Node node) {
  if (node.kind() != msgpack_read::Kind::String) {
    return std::unexpected(msgpack_read::invalid_type(node, kDateTimeExpected));
  }
  auto time = date_time::DateTime::parse(node.bytes());
  if (!time) return std::unexpected(msgpack_read::Error(std::move(time.error())));
  return *time;
}

std::expected<ModelSize, msgpack_read::Error> read_model_size(msgpack_read::Node node) {
  // Accepts whatever read_unit_variant accepts (the tests use a name, a position and a one-entry
  // map); the cast holds because the enum values 0..2 follow kModelSizeNames order.
  auto index = msgpack_read::read_unit_variant(node, "ModelSize", kModelSizeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ModelSize>(*index);
}

}  // namespace

// From text, the error points just after the last allowed element: with 10 fields the loop steps 9
// times from the first element to the tenth and reports trailing characters there. A parsed value
// has no text position, so a length error is given instead.
json::Error too_many_values(json::Node array, std::size_t fields) {
  if (array.has_text()) {
    auto last = array.elements().begin();
    for (std::size_t i = 1; i < fields; ++i) ++last;
    return (*last).syntax_error_after("trailing characters");
  }
  return json::invalid_length(array, array->size(), "fewer elements in array");
}

// Only the handler for too many values is set; the other options keep their defaults.
json::RecordOptions web_record_options(std::size_t fields) {
  json::RecordOptions options;
  options.too_many_values = [fields](json::Node array) { return too_many_values(array, fields); };
  return options;
}

std::expected<ModelSize, json::Error> json_decode(json::Node node, std::type_identity<ModelSize>) {
  // Other types are refused here so that the message names both accepted forms; read_enum then
  // maps a name or a one-key object.
  if (!node->is_string() && !node->is_object()) {
    return std::unexpected(json::invalid_type(node, "string or map"));
  }
  return json::read_enum<ModelSize>(node, "ModelSize", kModelSizeNames);
}

std::expected<ModelMetadata, json::Error> json_decode(json::Node node,
                                                      std::type_identity<ModelMetadata>) {
  // Fields are filled in as they are read, and m is returned only if the whole record reads.
  ModelMetadata m;
  auto text = [](json::Node n) { return json::read_string(n); };
  // modelSize and the two flags use their default decoders, and texts use read_string; the table
  // order must stay the key order for the array form.
  auto read = json::read_record(
      node, "ModelMetadata",
      {json::required("modelId", m.model_id, text),
       json::required("uploadTime", m.upload_time,
                      [](json::Node n) { return read_upload_time(n); }),
       json::required("crc32OverFileWithoutHeaders", m.crc32_over_file_without_headers, text),
       json::required("modelSize", m.model_size),
       json::optional("ownedByTeamId", m.owned_by_team_id, text),
       json::optional("specializedForLanguage", m.specialized_for_language, text),
       json::optional("sourceType", m.source_type, text),
       json::optional("displayName", m.display_name, text),
       json::required("isProductionReady", m.is_production_ready),
       json::required("isManuallySelectable", m.is_manually_selectable)},
      web_record_options(kFieldCount));
  if (!read) return std::unexpected(std::move(read.error()));
  return m;
}

std::expected<GetModelsResponseBody, json::Error> json_decode(
    json::Node node, std::type_identity<GetModelsResponseBody>) {
  GetModelsResponseBody body;
  // With one field, the array form must hold exactly one element, which is the list itself.
  auto read = json::read_record(node, "GetModelsResponseBody", {json::required("data", body.data)},
                                web_record_options(1));
  if (!read) return std::unexpected(std::move(read.error()));
  return body;
}

std::expected<ModelMetadata, json::Error> deserialize_model_metadata(const json::Value& value) {
  // Goes through a parsed value, so an array with too many values gives a length error, not a text
  // position.
  return json::decode<ModelMetadata>(json::Node(value));
}

std::expected<ModelMetadata, json::Error> deserialize_model_metadata_from_text(
    std::string_view text) {
  return json::decode_text<ModelMetadata>(text);
}

std::expected<GetModelsResponseBody, json::Error> deserialize_get_models_response_json(
    std::string_view text) {
  return json::decode_text<GetModelsResponseBody>(text);
}

std::expected<ModelMetadata, msgpack_read::Error> deserialize_model_metadata_msgpack(
    msgpack_read::Node node) {
  namespace mp = msgpack_read;
  ModelMetadata m;
  auto text = [](mp::Node n) { return mp::read_text(n); };
  auto boolean = [](mp::Node n) { return mp::read_bool(n); };
  // The same table as the JSON reader, but every field names its reader, including read_model_size
  // and read_bool.
  auto read = mp::read_record(
      node, "ModelMetadata",
      {mp::required("modelId", m.model_id, text),
       mp::required("uploadTime", m.upload_time, [](mp::Node n) { return read_upload_time(n); }),
       mp::required("crc32OverFileWithoutHeaders", m.crc32_over_file_without_headers, text),
       mp::required("modelSize", m.model_size, read_model_size),
       mp::optional("ownedByTeamId", m.owned_by_team_id, text),
       mp::optional("specializedForLanguage", m.specialized_for_language, text),
       mp::optional("sourceType", m.source_type, text),
       mp::optional("displayName", m.display_name, text),
       mp::required("isProductionReady", m.is_production_ready, boolean),
       mp::required("isManuallySelectable", m.is_manually_selectable, boolean)});
  if (!read) return std::unexpected(std::move(read.error()));
  return m;
}

std::expected<GetModelsResponseBody, msgpack_read::Error> deserialize_get_models_response_msgpack(
    std::span<const std::uint8_t> bytes) {
  // read_bytes parses the buffer and hands the root to the lambda; each element goes through the
  // single-record reader, so one bad record fails the whole list.
  return msgpack_read::read_bytes(
      bytes,
      [](msgpack_read::Node node) -> std::expected<GetModelsResponseBody, msgpack_read::Error> {
        GetModelsResponseBody body;
        auto read = msgpack_read::read_record(
            node, "GetModelsResponseBody",
            {msgpack_read::required("data", body.data, [](msgpack_read::Node n) {
              return msgpack_read::read_list(n, deserialize_model_metadata_msgpack);
            })});
        if (!read) return std::unexpected(std::move(read.error()));
        return body;
      });
}

json::Value model_metadata_to_json(const ModelMetadata& model) {
  json::Value out = json::Value::object();
  out["modelId"] = model.model_id;
  // Written with its numeric offset, e.g. 2022-02-09T14:15:32.500+02:00, which reads back as the
  // same instant.
  out["uploadTime"] = model.upload_time.to_offset_string();
  out["crc32OverFileWithoutHeaders"] = model.crc32_over_file_without_headers;
  // The size is written by name, a form json_decode for ModelSize accepts back.
  out["modelSize"] = std::string(model_size_name(model.model_size));
  out["ownedByTeamId"] = optional_text(model.owned_by_team_id);
  out["specializedForLanguage"] = optional_text(model.specialized_for_language);
  out["sourceType"] = optional_text(model.source_type);
  out["displayName"] = optional_text(model.display_name);
  out["isProductionReady"] = model.is_production_ready;
  out["isManuallySelectable"] = model.is_manually_selectable;
  return out;
}

json::Value get_models_response_to_json(const GetModelsResponseBody& body) {
  json::Value list = json::Value::array();
  // List order is kept.
  for (const ModelMetadata& model : body.data) list.push_back(model_metadata_to_json(model));
  json::Value out = json::Value::object();
  out["data"] = std::move(list);
  return out;
}

std::string get_models_response_text(const GetModelsResponseBody& body) {
  // The cache file text; the JSON reader reads it back as an equal body.
  return json::write_pretty(get_models_response_to_json(body));
}

std::string debug_text(const ModelMetadata& model) {
  auto optional_quoted = [](const std::optional<std::string>& s) {
    return text::debug_optional_quoted(s);
  };
  auto quoted = [](const std::string& s) { return text::debug_quoted(s); };
  // Texts are quoted, optional ones through debug_optional_quoted; the time, size and flags are
  // unquoted.
  return text::RecordWriter("ModelMetadata")
      .field("model_id", quoted(model.model_id))
      .field("upload_time", model.upload_time.to_offset_string())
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

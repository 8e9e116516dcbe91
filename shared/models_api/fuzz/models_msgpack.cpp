// The models service's replies, any bytes read as each of its MessagePack
// and JSON records: the model list, one model, the download information.
// Besides crashes, it checks what callers rely on: a record read from either
// form, written back as JSON (the cache file's text) and as MessagePack, reads
// again as the same record; the text reader and the value reader of one model
// agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/msgpack_read/reader.h"
#include "base/msgpack_read/testing/pack.h"
#include "shared/models_api/download_information.h"
#include "shared/models_api/model_metadata.h"

namespace {

using msgpack_read::testing::Pack;

void check(bool ok) {
  if (!ok) std::abort();
}

// The MessagePack form of a written record (texts, nulls, booleans, arrays
// and objects are all it holds).
void pack_json(Pack& out, const json::Value& value) {
  if (value.is_object()) {
    out.map(value.size());
    for (const auto& [key, member] : value.items()) {
      out.str(key);
      pack_json(out, member);
    }
  } else if (value.is_array()) {
    out.array(value.size());
    for (const json::Value& element : value) pack_json(out, element);
  } else if (value.is_string()) {
    out.str(value.get_ref<const std::string&>());
  } else if (value.is_boolean()) {
    out.boolean(value.get<bool>());
  } else {
    check(value.is_null());
    out.nil();
  }
}

json::Value download_information_to_json(const models_api::DownloadInformation& info) {
  json::Value details = json::Value::object();
  details["keyBase64"] = info.encryption_details.key_base64;
  details["ivBase64"] = info.encryption_details.iv_base64;
  json::Value out = json::Value::object();
  out["modelFileDownloadUrl"] = info.model_file_download_url;
  out["encryptionAlgorithm"] = info.encryption_algorithm;
  out["encryptionDetails"] = std::move(details);
  return out;
}

void check_models(const models_api::GetModelsResponseBody& body) {
  auto from_text =
      models_api::deserialize_get_models_response_json(models_api::get_models_response_text(body));
  check(from_text && *from_text == body);
  Pack packed;
  pack_json(packed, models_api::get_models_response_to_json(body));
  auto from_pack = models_api::deserialize_get_models_response_msgpack(packed.bytes());
  check(from_pack && *from_pack == body);
}

void check_download_information(const models_api::DownloadInformation& info) {
  const json::Value written = download_information_to_json(info);
  auto from_text = models_api::deserialize_download_information_json(json::write_compact(written));
  check(from_text && *from_text == info);
  Pack packed;
  pack_json(packed, written);
  auto from_pack = models_api::deserialize_download_information_msgpack(packed.bytes());
  check(from_pack && *from_pack == info);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_max_level(logging::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto body = models_api::deserialize_get_models_response_msgpack(bytes)) check_models(*body);
  if (auto body = models_api::deserialize_get_models_response_json(text)) check_models(*body);
  if (auto info = models_api::deserialize_download_information_msgpack(bytes)) {
    check_download_information(*info);
  }
  if (auto info = models_api::deserialize_download_information_json(text)) {
    check_download_information(*info);
  }

  auto model = models_api::deserialize_model_metadata_from_text(text);
  if (model) {
    auto value = json::parse(text);
    check(value.has_value());
    auto from_value = models_api::deserialize_model_metadata(*value);
    check(from_value && *from_value == *model);
    check_models(models_api::GetModelsResponseBody{{*model}});
  }
  if (auto document = msgpack_read::Document::parse(bytes)) {
    if (auto one = models_api::deserialize_model_metadata_msgpack(document->root())) {
      check_models(models_api::GetModelsResponseBody{{*one}});
    }
  }
  return 0;
}

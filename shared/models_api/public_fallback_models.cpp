#include "shared/models_api/public_fallback_models.h"

#include "base/panic/panic.h"

namespace models_api {
namespace {

// Until the built-in model list is embedded, the one record that the default
// settings need: the general XSmall model.
ModelMetadata make_default_public_model() {
  auto uploaded = UploadTime::parse("2021-05-25T15:38:00.000Z");
  if (!uploaded) panic_support::panic("built-in upload time does not parse: " + uploaded.error());
  ModelMetadata model;
  model.model_id = "6f5da3741613535906f2a221962b433d04a8ceb3c023b07c6ea543feb29994cf";
  model.upload_time = *uploaded;
  model.crc32_over_file_without_headers = "89ce67cd";
  model.model_size = ModelSize::XSmall;
  model.is_production_ready = true;
  model.is_manually_selectable = false;
  return model;
}

}  // namespace

const ModelMetadata& default_public_model() {
  static const ModelMetadata* model = new ModelMetadata(make_default_public_model());
  return *model;
}

}  // namespace models_api

/*
 * Decodes the model list embedded in the program into ModelMetadata values once, on first use, and
 * hands every caller that same list; a list that does not decode stops the process.
 */
#include "shared/models_api/models_fallback.h"

#include "base/panic/panic.h"
#include "embedded/models_fallback_json.h"

namespace models_api {

std::expected<std::vector<ModelMetadata>, json::Error> decode_models_fallback(
    std::string_view text) {
  return json::decode_text<std::vector<ModelMetadata>>(text);
}

std::vector<ModelMetadata> load_models_fallback() {
  const auto bytes = embedded::models_fallback_json();
  auto list = decode_models_fallback(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A decode failure panics with the decoder's message instead of returning an empty list.
  if (!list) panic_support::panic("built-in model list does not decode: " + list.error().text());
  return std::move(*list);
}

const std::vector<ModelMetadata>& models_fallback() {
  // A panic leaves the value unset, so that every later access panics too.
  static const std::vector<ModelMetadata>* list =
      new std::vector<ModelMetadata>(load_models_fallback());
  return *list;
}

}  // namespace models_api

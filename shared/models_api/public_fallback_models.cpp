/*
 * Picks the default public model from a list of model records, and keeps the pick from the
 * built-in list for the life of the process. The pick is decoded and chosen on first use and is
 * never freed.
 */
#include "shared/models_api/public_fallback_models.h"

#include "base/panic/panic.h"
#include "shared/models_api/models_fallback.h"

namespace models_api {

std::optional<ModelMetadata> choose_default_public_model(std::span<const ModelMetadata> models) {
  const ModelMetadata* best = nullptr;
  // Skips records that are not production-ready, that are not XSmall, or that are specialized for
  // a language. If none pass, the loop leaves best null.
  for (const ModelMetadata& m : models) {
    if (!m.is_production_ready || m.model_size != ModelSize::XSmall ||
        m.specialized_for_language.has_value()) {
      continue;
    }
    // ">=" so that the later of equal instants wins.
    if (best == nullptr || (m.upload_time <=> best->upload_time) >= 0) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

const ModelMetadata& default_public_model() {
  // The function-local static runs its initializer once, even when several threads call at the
  // same time. The record is allocated and never deleted, so the returned reference stays valid
  // after that.
  static const ModelMetadata* model = [] {
    auto chosen = choose_default_public_model(models_fallback());
    if (!chosen) panic_support::panic("the built-in model list holds no default public model");
    // chosen is already a copy from the list, so moving out of it leaves the built-in list
    // untouched.
    return new ModelMetadata(std::move(*chosen));
  }();
  return *model;
}

}  // namespace models_api

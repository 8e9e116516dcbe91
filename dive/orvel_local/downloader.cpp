/*
 * Keeps the process-wide downloader record and the current download-state cell in two locked
 * slots. Each slot is created on first use and never destroyed. The first touch of either slot
 * builds the record from the default public model and writes that model's private-model
 * properties. reset_downloader then replaces the record and the current cell, record first, with
 * one new cell.
 */
#include "dive/orvel_local/downloader.h"

#include "base/analytics-event/private_model.h"
#include "base/async_world/locked_value.h"
#include "shared/models_api/public_fallback_models.h"

namespace orvel_local {
namespace {

ModelDownloader first_downloader() {
  DownloadSettings settings;
  settings.meta_data_base_url = std::string(kDefaultMetaDataBaseUrl);
  settings.model = models_api::default_public_model();
  settings.api_key = current_local_settings().download.api_key;
  set_private_model_properties(settings);
  return {std::move(settings), std::make_shared<DownloadStateCell>()};
}

// Created once, on first use; never destroyed.
async_world::LockedValue<ModelDownloader>& downloader_slot() {
  // Built by first_downloader on the first call only, so the api_key is whatever the current
  // settings hold at that moment.
  static auto* slot = new async_world::LockedValue<ModelDownloader>(first_downloader());
  return *slot;
}

async_world::LockedValue<std::shared_ptr<DownloadStateCell>>& current_state_slot() {
  // Seeded with the record's own cell, so before any reset current_download_state and
  // model_downloader().state are one pointer. Touching this slot first also creates the record.
  static auto* slot = new async_world::LockedValue<std::shared_ptr<DownloadStateCell>>(
      downloader_slot().get().state);
  return *slot;
}

}  // namespace

void set_private_model_properties(const DownloadSettings& settings) {
  const auto& model = settings.model;
  analytics_event::set_private_model_properties(
      analytics_event::ModelIdentity{model.model_id, model.crc32_over_file_without_headers,
                                     model.owned_by_team_id, model.source_type});
}

void reset_downloader(DownloadSettings settings) {
  auto cell = std::make_shared<DownloadStateCell>();
  // The two slots are set under separate locks, record first; both end up holding the same new
  // cell.
  downloader_slot().set({std::move(settings), cell});
  current_state_slot().set(std::move(cell));
}

ModelDownloader model_downloader() {
  return downloader_slot().get();
}

void read_model_downloader(const std::function<void(const ModelDownloader&)>& f) {
  downloader_slot().read(f);
}

std::pair<std::string, models_api::ModelSize> model_downloader_identity() {
  return downloader_slot().read([](const ModelDownloader& d) {
    return std::pair(d.settings.model.crc32_over_file_without_headers, d.settings.model.model_size);
  });
}

std::shared_ptr<DownloadStateCell> current_download_state() {
  return current_state_slot().get();
}

}  // namespace orvel_local

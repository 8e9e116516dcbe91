#include "dive/orvel_local/downloader.h"

#include "base/analytics-event/private_model.h"
#include "shared/models_api/public_fallback_models.h"

namespace orvel_local {
namespace {

struct DownloaderSlot {
  std::shared_mutex mutex;
  ModelDownloader record;
};

DownloaderSlot* make_downloader_slot() {
  DownloadSettings settings;
  settings.meta_data_base_url = std::string(kDefaultMetaDataBaseUrl);
  settings.model = models_api::default_public_model();
  settings.api_key = current_local_settings().download.api_key;
  set_private_model_properties(settings);
  auto* slot = new DownloaderSlot;
  slot->record.settings = std::move(settings);
  slot->record.state = std::make_shared<DownloadStateCell>();
  return slot;
}

// Created once, on first use; never destroyed.
DownloaderSlot& downloader_slot() {
  static DownloaderSlot* slot = make_downloader_slot();
  return *slot;
}

struct CurrentStateSlot {
  std::mutex mutex;
  std::shared_ptr<DownloadStateCell> cell;
};

CurrentStateSlot& current_state_slot() {
  static auto* slot = new CurrentStateSlot{{}, downloader_slot().record.state};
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
  {
    DownloaderSlot& slot = downloader_slot();
    std::unique_lock lock(slot.mutex);
    slot.record.settings = std::move(settings);
    slot.record.state = cell;
  }
  CurrentStateSlot& current = current_state_slot();
  std::lock_guard lock(current.mutex);
  current.cell = std::move(cell);
}

ModelDownloader model_downloader() {
  DownloaderSlot& slot = downloader_slot();
  std::shared_lock lock(slot.mutex);
  return slot.record;
}

std::shared_ptr<DownloadStateCell> current_download_state() {
  CurrentStateSlot& current = current_state_slot();
  std::lock_guard lock(current.mutex);
  return current.cell;
}

}  // namespace orvel_local

#pragma once
// The process-wide model downloader record: the download settings from which
// the model acquisition takes the model to load, and the shared download-state
// cell that the download-state request reads. The start-up fills it once from
// its settings file; later settings changes do not reach it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "dive/orvel_local/download_state.h"
#include "dive/orvel_local/settings.h"

namespace orvel_local {

struct ModelDownloader {
  DownloadSettings settings;
  std::shared_ptr<DownloadStateCell> state;
};

// Writes the four private-model analytics properties from the settings' model.
void set_private_model_properties(const DownloadSettings& settings);

// Replaces the record's settings and gives it a fresh state cell (NotStarted,
// no last failure), which also becomes the current download state. The
// record is created first when needed, from the default public model and the
// api_key of the current settings, writing the private-model properties.
void reset_downloader(DownloadSettings settings);

// A copy of the record, taken under its read lock.
ModelDownloader model_downloader();
// Runs `f` with the record under its read lock, which the start-up's
// replacement waits for (the model acquisition holds it for its whole run).
void read_model_downloader(const std::function<void(const ModelDownloader&)>& f);
// The model hash and size of the record, copied under its read lock.
std::pair<std::string, models_api::ModelSize> model_downloader_identity();
// The cell that the download-state request reads.
std::shared_ptr<DownloadStateCell> current_download_state();

}  // namespace orvel_local

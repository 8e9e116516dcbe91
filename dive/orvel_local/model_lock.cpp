#include "dive/orvel_local/model_lock.h"

#include <atomic>

#include "base/locking/named_lock.h"
#include "base/platform/folders.h"
#include "dive/orvel_local/download_analytics.h"
#include "shared/orvel_protocol/meta_data_loader.h"

namespace orvel_local {
namespace {

std::atomic<bool>& in_progress_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

std::string model_lock_file_name(std::string_view hash) {
  return "model.model." + std::string(hash);
}

std::expected<std::filesystem::path, Error> model_lock_folder(const mock_fs::FileSystem& fs) {
  if (auto runtime = platform::runtime_folder()) return *runtime;
  auto data = fs.data_dir();
  if (!data) return std::unexpected(Error::from_fs(data.error()));
  auto folder = *data / "tmp";
  if (auto created = fs.create_dir_all(folder); !created) {
    return std::unexpected(Error::from_fs(created.error()));
  }
  return folder;
}

std::expected<DownloadedModel, Error> with_model_lock() {
  return with_model_lock(acquisition_environment());
}

std::expected<DownloadedModel, Error> with_model_lock(const AcquisitionEnvironment& env) {
  if (env.fs == nullptr) {
    return std::unexpected(Error::from_msg("no file system for the model acquisition"));
  }
  register_downloader_observer(*env.fs);
  std::optional<std::expected<DownloadedModel, Error>> result;
  read_model_downloader([&](const ModelDownloader& downloader) {
    const auto& model = downloader.settings.model;
    // The built-in record carries the hash it is given: the lock is named
    // after the whole hash text.
    std::string hash = orvel_protocol::meta_data_loader::builtin_model_metadata(
                           static_cast<orvel_protocol::ModelSize>(model.model_size),
                           model.crc32_over_file_without_headers)
                           .model_hash;
    auto folder = model_lock_folder(*env.fs);
    if (!folder) {
      result = std::unexpected(folder.error());
      return;
    }
    auto locked = locking::with_file_lock(
        *folder / model_lock_file_name(hash), false,
        [&](const std::filesystem::path&) { return fetch_and_load_model(downloader, env); });
    if (!locked) {
      result = std::unexpected(Error::from_io(locked.error().code, locked.error().message()));
    } else {
      result = std::move(*locked);
    }
  });
  return std::move(*result);
}

void run_download_thread() {
  if (in_progress_flag().exchange(true)) return;
  struct Clear {
    ~Clear() { in_progress_flag().store(false); }
  } clear;
  (void)with_model_lock();
}

bool download_in_progress() {
  return in_progress_flag().load();
}

}  // namespace orvel_local

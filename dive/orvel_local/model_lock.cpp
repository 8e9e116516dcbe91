/*
 * Runs the model acquisition with each pass wrapped in an exclusive lock file under the data
 * folder's "tmp", named after the model hash. An in-process mutex makes threads of one process run
 * whole acquisitions one at a time. A process-wide flag lets at most one download thread start an
 * acquisition while another is running.
 */
#include "dive/orvel_local/model_lock.h"

#include <atomic>
#include <mutex>

#include "base/locking/named_lock.h"
#include "dive/orvel_local/download_analytics.h"
#include "shared/orvel_protocol/meta_data_loader.h"

namespace orvel_local {
namespace {

// Shared by run_download_thread and download_in_progress.
std::atomic<bool>& in_progress_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::mutex& acquisition_mutex() {
  // Allocated and never deleted, so the mutex is never destroyed while the process ends.
  static auto* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

std::string model_lock_file_name(std::string_view hash) {
  // Uses the hash text as it comes, without the eight-digit check that model file names get.
  return "model.model." + std::string(hash);
}

std::expected<std::filesystem::path, Error> model_lock_folder(const mock_fs::FileSystem& fs) {
  auto data = fs.data_dir();
  if (!data) return std::unexpected(Error::from_fs(data.error()));
  auto folder = *data / "tmp";
  if (auto created = fs.create_dir_all(folder); !created) {
    const auto& error = created.error();
    // A non-Io file-system failure has no error code of its own, so it is reported as io_error.
    std::error_code code = error.kind == mock_fs::FsErrorKind::Io
                               ? error.io.code
                               : std::make_error_code(std::errc::io_error);
    return std::unexpected(Error::from_io(code, "could not make the model lock folder " +
                                                    locking::quoted(folder) + ": " +
                                                    error.display()));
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
  // Happens before the mutex is taken, so every call registers the observer, even one that then
  // waits.
  register_downloader_observer(*env.fs);
  // The file lock is let go between passes; threads of this process still
  // run whole acquisitions one after the other.
  std::lock_guard in_process(acquisition_mutex());
  // Filled inside the read callback and moved out after it returns.
  std::optional<std::expected<DownloadedModel, Error>> result;
  read_model_downloader([&](const ModelDownloader& downloader) {
    const auto& model = downloader.settings.model;
    // The built-in record carries the hash it is given: the lock is named
    // after the whole hash text.
    std::string hash = orvel_protocol::meta_data_loader::builtin_model_metadata(
                           static_cast<orvel_protocol::ModelSize>(model.model_size),
                           model.crc32_over_file_without_headers)
                           .model_hash;
    // The failure names the place: the editor shows it as the last failure.
    PassLock pass_lock = [&](const std::function<void()>& pass) -> std::expected<void, Error> {
      // The folder is looked up and created again on each pass, so a folder removed between passes
      // is made anew.
      auto folder = model_lock_folder(*env.fs);
      if (!folder) return std::unexpected(folder.error());
      auto path = *folder / model_lock_file_name(hash);
      auto locked =
          locking::with_file_lock(path, false, [&](const std::filesystem::path&) { pass(); });
      // A failed lock fails only this pass; fetch_and_load_model decides whether to try again.
      if (!locked) {
        return std::unexpected(Error::from_io(
            locked.error().code, "could not take the model lock " + locking::quoted(path) + ": " +
                                     locked.error().message()));
      }
      return {};
    };
    // The record's read lock stays held for the whole acquisition, pauses included.
    result = fetch_and_load_model(downloader, env, pass_lock);
  });
  return std::move(*result);
}

void run_download_thread() {
  // exchange returns the earlier value: true means another thread already set the flag, so this
  // call returns at once without running.
  if (in_progress_flag().exchange(true)) return;
  // The destructor clears the flag on every way out of the function, an exception included.
  struct Clear {
    ~Clear() { in_progress_flag().store(false); }
  } clear;
  (void)with_model_lock();
}

bool download_in_progress() {
  return in_progress_flag().load();
}

}  // namespace orvel_local

/*
 * Reads, writes and clears the shared model-list cache file, each inside one lock file kept in the
 * data folder. Every public operation goes through with_cache_lock, which first resolves the data
 * folder and then runs the action under locking::with_file_lock, so folder, lock and disk failures
 * all come back as a ModelsApiError. Writing goes through get_models_response_text and reading
 * through deserialize_get_models_response_json, so the cache holds the service's reply shape.
 */
#include "shared/models_api/get_models_cache.h"

#include "base/locking/named_lock.h"
#include "base/log/log.h"
#include "base/mock_fs/file_system.h"

namespace models_api::get_models::get_models_cache {
namespace {

// Runs `action` under the cache lock; the data folder and lock failures come
// back as the operation's error.
template <typename Action>
auto with_cache_lock(const CacheFolder& cache, Action&& action) -> std::invoke_result_t<Action> {
  // The data folder is resolved again on every call; its failure text fills both fields of the
  // error.
  auto data_dir = cache.data_dir();
  if (!data_dir) {
    return std::unexpected(ModelsApiError{"Failed to create data dir " + data_dir.error().display(),
                                          data_dir.error().display()});
  }
  // The lock path the callback receives is ignored, because the action captures everything it
  // needs.
  auto result = locking::with_file_lock(*data_dir / kLockFileName, false,
                                        [&](const std::filesystem::path&) { return action(); });
  // A lock failure keeps only its message; the detail field is left empty.
  if (!result) return std::unexpected(ModelsApiError{result.error().message(), {}});
  // On success this is the action's own expected, which may still carry the action's error.
  return std::move(*result);
}

ModelsApiError fs_error(const mock_fs::FsError& error) {
  return {error.display(), {}};
}

}  // namespace

std::filesystem::path cache_file_path(const CacheFolder& cache) {
  return cache.folder / kCacheFileName;
}

std::expected<std::vector<ModelMetadata>, ModelsApiError> read_models_cache(
    const CacheFolder& cache) {
  return with_cache_lock(cache, [&]() -> std::expected<std::vector<ModelMetadata>, ModelsApiError> {
    auto text = cache.fs->read(cache_file_path(cache));
    if (!text) return std::unexpected(fs_error(text.error()));
    auto body = deserialize_get_models_response_json(*text);
    // A corrupt file is reported as an error, not as an empty list.
    if (!body) return std::unexpected(ModelsApiError{body.error().text(), {}});
    return std::move(body->data);
  });
}

std::expected<void, ModelsApiError> write_models_cache(const CacheFolder& cache,
                                                       const std::vector<ModelMetadata>& models) {
  return with_cache_lock(cache, [&]() -> std::expected<void, ModelsApiError> {
    // The list is wrapped as {"data": [...]} so the reply reader can read it back.
    const std::string text = get_models_response_text(GetModelsResponseBody{models});
    auto written = cache.fs->write(cache_file_path(cache), text, true);
    if (!written) return std::unexpected(fs_error(written.error()));
    return {};
  });
}

std::expected<void, ModelsApiError> clear_models_cache(const CacheFolder& cache) {
  namespace fs = std::filesystem;
  return with_cache_lock(cache, [&]() -> std::expected<void, ModelsApiError> {
    std::error_code ec;
    // symlink_status is used so a link named models_api is judged as a link and refused below, not
    // followed.
    const fs::file_status folder = fs::symlink_status(cache.folder, ec);
    // Checked before ec so a missing folder counts as cleared instead of failing.
    if (folder.type() == fs::file_type::not_found) return {};
    if (ec) return std::unexpected(ModelsApiError{ec.message(), {}});
    if (cache.folder.filename() != kCacheFolderName || !fs::is_directory(folder)) {
      return std::unexpected(ModelsApiError{
          cache.folder.string() + " is not the models cache folder; nothing was deleted", {}});
    }
    fs::directory_iterator entries(cache.folder, ec);
    if (ec) return std::unexpected(ModelsApiError{ec.message(), {}});
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      // A link is judged by itself, never by what it points at; an entry
      // that cannot be looked at is left alone.
      std::error_code entry_ec;
      // Only regular files are removed; subfolders, links and entries whose status cannot be read
      // are skipped.
      if (entries->symlink_status(entry_ec).type() == fs::file_type::regular && !entry_ec) {
        // Listing uses std::filesystem directly, but removal goes through cache.fs.
        if (auto removed = cache.fs->remove_file(entries->path()); !removed) {
          // A failed removal is only logged and the loop goes on, so it does not make the call
          // fail.
          CV_ERROR(kTarget, "{}", removed.error().display());
        }
      }
    }
    // An error from increment(ec) ends up here, after any files already removed.
    if (ec) return std::unexpected(ModelsApiError{ec.message(), {}});
    return {};
  });
}

}  // namespace models_api::get_models::get_models_cache

#pragma once
// The model-list cache file "models.json" that the user's processes share,
// guarded by the lock file "get_models_cache_lock.lock" in the data folder.
//
// The file is replaced atomically (a temporary file, then a rename) under
// the lock, so a reader never sees half a list and a writer that dies midway
// leaves the previous list whole. Clearing deletes "models.json" alone.

#include <expected>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/mock_fs/fs_error.h"
#include "shared/models_api/model_metadata.h"
#include "shared/models_api/models_api.h"

namespace models_api::get_models::get_models_cache {

inline constexpr const char* kTarget = "models_api::get_models::get_models_cache";
inline constexpr const char* kCacheFileName = "models.json";
inline constexpr const char* kLockFileName = "get_models_cache_lock.lock";

using DataDir = std::function<std::expected<std::filesystem::path, mock_fs::FsError>()>;

struct CacheFolder {
  // Absolute; the file is folder/"models.json".
  std::filesystem::path folder;
  // Where the lock file lies; the process's data folder by default.
  DataDir data_dir;
};

std::filesystem::path cache_file_path(const CacheFolder& cache);

std::expected<std::vector<ModelMetadata>, ModelsApiError> read_models_cache(
    const CacheFolder& cache);
std::expected<void, ModelsApiError> write_models_cache(const CacheFolder& cache,
                                                       const std::vector<ModelMetadata>& models);
// A missing file counts as cleared.
std::expected<void, ModelsApiError> clear_models_cache(const CacheFolder& cache);

}  // namespace models_api::get_models::get_models_cache

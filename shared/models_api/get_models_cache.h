#pragma once
// The model-list cache file "models.json" that the user's processes share,
// guarded by the lock file "get_models_cache_lock.lock" in the data folder.
//
// The file is replaced atomically (a temporary file, then a rename) under
// the lock, so a reader never sees half a list and a writer that dies midway
// leaves the previous list whole.
//
// Clearing empties the folder of its regular files, so that nothing one
// user's calls left there outlives a change of user. It only ever works on a
// real folder named "models_api", never follows a link and never enters or
// deletes a subfolder: a wrong folder given by mistake loses nothing.

#include <expected>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/mock_fs/file_system.h"
#include "base/mock_fs/fs_error.h"
#include "shared/models_api/model_metadata.h"
#include "shared/models_api/models_api.h"

namespace models_api::get_models::get_models_cache {

inline constexpr const char* kTarget = "models_api::get_models::get_models_cache";
inline constexpr const char* kCacheFileName = "models.json";
inline constexpr const char* kLockFileName = "get_models_cache_lock.lock";
// The name of the cache folder, inside the config folder.
inline constexpr const char* kCacheFolderName = "models_api";

using DataDir = std::function<std::expected<std::filesystem::path, mock_fs::FsError>()>;

struct CacheFolder {
  // Absolute; the file is folder/"models.json".
  std::filesystem::path folder;
  // Where the lock file lies; the process's data folder by default.
  DataDir data_dir;
  // The disk; must outlive the folder's users.
  const mock_fs::FileSystem* fs = nullptr;
};

std::filesystem::path cache_file_path(const CacheFolder& cache);

std::expected<std::vector<ModelMetadata>, ModelsApiError> read_models_cache(
    const CacheFolder& cache);
std::expected<void, ModelsApiError> write_models_cache(const CacheFolder& cache,
                                                       const std::vector<ModelMetadata>& models);
// Deletes the regular files of the folder (a missing folder counts as
// cleared); a file that cannot be deleted is logged and the rest go on. A
// folder that is not a real folder named "models_api" is refused whole.
std::expected<void, ModelsApiError> clear_models_cache(const CacheFolder& cache);

}  // namespace models_api::get_models::get_models_cache

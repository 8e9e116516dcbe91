#pragma once
// The model lock: the acquisition of a model runs only while its lock file
// is held exclusively, so that the engine thread, the download thread and
// other engine processes of the same user fetch one model one at a time.
// The download thread runs the acquisition at most once at a time per
// process.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/mock_fs/file_system.h"
#include "dive/orvel_local/downloader_v2.h"

namespace orvel_local {

// "model.model." + the whole hash.
std::string model_lock_file_name(std::string_view hash);

// The user's own folder for the lock files: the runtime folder when the
// system gives one, else "tmp" in the data folder (created when missing).
// Never the shared /tmp, where another user could hold or plant the lock.
std::expected<std::filesystem::path, Error> model_lock_folder(const mock_fs::FileSystem& fs);

// Registers the downloader observer, holds the model downloader record's
// read lock and the model lock file's exclusive lock (waiting for it), and
// runs the acquisition. A lock that cannot be opened, taken or released is
// an Io error; the acquisition's result is dropped when the release fails.
std::expected<DownloadedModel, Error> with_model_lock();
std::expected<DownloadedModel, Error> with_model_lock(const AcquisitionEnvironment& env);

// The body of a download thread: returns at once when another one is at
// work, else runs with_model_lock and drops its result.
void run_download_thread();
// Whether a download thread is running the acquisition now.
bool download_in_progress();

}  // namespace orvel_local

#pragma once
// The model lock: each pass of a model's acquisition runs only while its
// lock file is held exclusively, so that engine processes sharing a data
// folder fetch one model one at a time; the lock is let go between passes,
// so a failing store holds up nobody during the pauses. Within a process the
// engine thread and the download thread run whole acquisitions one after
// the other. The download thread runs the acquisition at most once at a time
// per process.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/mock_fs/file_system.h"
#include "dive/orvel_local/downloader_v2.h"

namespace orvel_local {

// "model.model." + the whole hash.
std::string model_lock_file_name(std::string_view hash);

// The folder of the lock files: "tmp" in the data folder (created when
// missing), beside the models it guards, whatever the environment says, so
// every engine on one data folder takes the same lock. Never the shared
// /tmp, where another user could hold or plant the lock.
std::expected<std::filesystem::path, Error> model_lock_folder(const mock_fs::FileSystem& fs);

// Registers the downloader observer, holds the model downloader record's
// read lock, and runs the acquisition with each pass under the model lock
// file's exclusive lock (waiting for it). A lock that cannot be opened, taken
// or released is an Io error that fails its pass (the pass's result is
// dropped when the release fails); the pipeline retries it after its pause.
std::expected<DownloadedModel, Error> with_model_lock();
std::expected<DownloadedModel, Error> with_model_lock(const AcquisitionEnvironment& env);

// The body of a download thread: returns at once when another one is at
// work, else runs with_model_lock and drops its result.
void run_download_thread();
// Whether a download thread is running the acquisition now.
bool download_in_progress();

}  // namespace orvel_local

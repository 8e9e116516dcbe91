#pragma once
// The program's start-up routine, run on the main thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/application/product_version.h"
#include "base/mock_fs/file_system.h"

namespace orvel_endpoints {

inline constexpr std::string_view kProductVersion = application::kProductVersion;
// The HTTPS origin of the analytics endpoint.
inline constexpr std::string_view kNotificationBaseAddress = "https://notify.corvane.com";
// How long a second instance waits for the first one's port file: enough for
// a first instance that is still starting.
inline constexpr int kPortFileWaitMilliseconds = 5000;
inline constexpr int kPortFileRetryMilliseconds = 20;
// How long a start waits for the lock folder's own lock, which starts that
// meet pass one at a time, before it goes on without it.
inline constexpr int kFolderGateWaitMilliseconds = 3000;

// Records the global analytics properties of the command line: "client",
// then each client-metadata entry that splits into exactly two parts at "=",
// in order (a later name replaces an earlier value, "client" included).
void record_client_properties(const std::optional<std::string>& client,
                              const std::vector<std::string>& client_metadata);

// Wires the process together, then either answers as a second instance or
// serves until idle. Returning means exit code 0 without exit hooks; every
// other end goes through application::exit, the command-line parser or a panic.
// Every file the start-up reads or writes goes through `fs`, which must live as
// long as the process.
void binary_main(const mock_fs::FileSystem& fs);

// The program's main: binary_main on the real file system, a failed start
// told on standard error in one line, then the end of the process.
[[noreturn]] void run_program();

}  // namespace orvel_endpoints

// A stand-in for the product's watchdog program, for tests. Like the real one
// it finds the config folder as the engine does and holds an exclusive lock
// on "monitoring/watchdog.lock" while it runs; a second instance that finds
// the lock taken ends at once. It reads nothing of its options and watches
// no keep-alive file.
//
// It appends one JSON line per start to the file that
// CORVANE_WD_STAND_IN_RECORD names (when set):
//   {"pid": N, "args": [...], "locked": true|false}
// written once the lock is taken (or refused). It ends by itself after
// CORVANE_WD_STAND_IN_LIFETIME_MS milliseconds (default 5,000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/mock_fs/file_system.h"
#include "base/platform/file_lock.h"
#include "base/platform/process_info.h"

namespace {

void record(int argc, char** argv, bool locked) {
  const char* path = std::getenv("CORVANE_WD_STAND_IN_RECORD");
  if (path == nullptr) return;
  nlohmann::ordered_json line;
  line["pid"] = platform::current_process_id();
  line["args"] = nlohmann::ordered_json::array();
  for (int i = 1; i < argc; ++i) line["args"].push_back(argv[i]);
  line["locked"] = locked;
  // One short write on an appending file, so that lines of two instances never mix.
  std::ofstream(path, std::ios::app) << line.dump() + "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  auto config = mock_fs::SystemFileSystem().config_dir();
  if (!config) {
    std::fprintf(stderr, "wd-stand-in: no config folder: %s\n", config.error().debug().c_str());
    return 2;
  }
  const auto monitoring = *config / "monitoring";
  std::error_code ec;
  std::filesystem::create_directories(monitoring, ec);
  auto lock = platform::LockFile::open(monitoring / "watchdog.lock");
  if (!lock) {
    std::fprintf(stderr, "wd-stand-in: %s\n", lock.error().message().c_str());
    return 2;
  }
  if (!lock->lock_exclusive(/*fail_immediately=*/true)) {
    record(argc, argv, false);
    return 0;
  }
  record(argc, argv, true);
  long lifetime_ms = 5000;
  if (const char* text = std::getenv("CORVANE_WD_STAND_IN_LIFETIME_MS")) {
    lifetime_ms = std::strtol(text, nullptr, 10);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms));
  return 0;
}

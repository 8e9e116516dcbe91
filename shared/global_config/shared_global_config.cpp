#include "shared/global_config/shared_global_config.h"

#include <cstdlib>
#include <shared_mutex>
#include <string_view>

#include "base/application/exit_hooks.h"
#include "base/log/log.h"
#include "base/platform/files.h"
#include "shared/global_config/fix_faulty_config.h"

namespace global_config {
namespace {

constexpr const char* kTarget = "global_config::global_config";
constexpr int kRepairAttempts = 5;

struct Shared {
  std::shared_mutex mutex;
  LoadedGlobalConfig loaded;
};

// Only the exact lower-case word counts.
void exit_when_asked_to_fail() {
  const char* value = std::getenv(kFailOnFaultyConfigVariable);
  if (value != nullptr && std::string_view(value) == "true") application::exit(-1);
}

bool is_missing_file(const GlobalConfigError& error) {
  return error.kind == GlobalConfigError::Kind::Fs && error.fs &&
         error.fs->kind == mock_fs::FsErrorKind::Io && platform::is_not_found(error.fs->io.code);
}

// Whether the faulty file could have been mended; the mended record is not used.
void report_repair(const mock_fs::FileSystem& fs) {
  auto text = read_raw_config_text(fs);
  if (!text) return;
  auto repaired = fix_faulty_config(*text, kRepairAttempts);
  if (repaired) {
    CV_DEBUG(kTarget, "was able to recover config");
  } else {
    CV_DEBUG(kTarget, "could not recover config {}", repaired.error().text());
  }
}

// Until the git identity lookup exists, a new install records none.
std::optional<std::string> no_git_identity(GitUser::Source) {
  return std::nullopt;
}

Shared& shared_config(const mock_fs::FileSystem& fs) {
  static Shared* shared = [&fs] {
    auto* s = new Shared;
    s->loaded = load_global_config(fs, exit_when_asked_to_fail);
    return s;
  }();
  return *shared;
}

}  // namespace

LoadedGlobalConfig load_global_config(const mock_fs::FileSystem& fs,
                                      const std::function<void()>& on_fault) {
  LoadedGlobalConfig loaded;
  auto read = read_global_config(fs);
  if (read) {
    loaded.config = std::move(*read);
    return loaded;
  }
  const GlobalConfigError& error = read.error();
  if (error.kind == GlobalConfigError::Kind::Json) report_repair(fs);
  loaded.is_new_install = is_missing_file(error);
  if (!loaded.is_new_install) loaded.fault = error.debug();
  CV_ERROR(kTarget, "failed to read config, using default: {}", error.text());
  if (!loaded.is_new_install) on_fault();
  loaded.config = default_global_config(no_git_identity);
  loaded.write_blocked = !loaded.is_new_install;
  return loaded;
}

GlobalConfig global_config_snapshot(const mock_fs::FileSystem& fs) {
  Shared& shared = shared_config(fs);
  std::shared_lock lock(shared.mutex);
  return shared.loaded.config;
}

}  // namespace global_config

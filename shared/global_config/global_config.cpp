#include "shared/global_config/global_config.h"

#include <cstdlib>
#include <shared_mutex>

#include "base/application/exit_hooks.h"
#include "base/json/reader.h"
#include "base/log/log.h"
#include "base/platform/files.h"

namespace global_config {
namespace {

constexpr const char* kTarget = "global_config";

struct Shared {
  std::shared_mutex mutex;
  GlobalConfig config;
};

// Only the exact lower-case word counts.
void exit_when_asked_to_fail() {
  const char* value = std::getenv(kFailOnFaultyConfigVariable);
  if (value != nullptr && std::string_view(value) == "true") application::exit(-1);
}

Shared& shared_config(const mock_fs::FileSystem& fs) {
  static Shared* shared = [&fs] {
    auto* s = new Shared;
    auto config_dir = fs.config_dir();
    if (config_dir) {
      s->config = load_global_config(fs, *config_dir / kConfigFileName, exit_when_asked_to_fail);
    } else {
      CV_ERROR(kTarget, "No configuration directory found: {}", config_dir.error().debug());
    }
    return s;
  }();
  return *shared;
}

}  // namespace

GlobalConfig load_global_config(const mock_fs::FileSystem& fs, const std::filesystem::path& path,
                                const std::function<void()>& on_fault) {
  GlobalConfig config;
  auto text = fs.read_to_string(path);
  if (!text) {
    if (text.error().kind == mock_fs::FsErrorKind::Io &&
        platform::is_not_found(text.error().io.code)) {
      return config;
    }
    CV_ERROR(kTarget, "Failed to read the configuration file: {}", text.error().debug());
    config.fault = true;
  } else if (auto value = json::parse(*text); !value || !value->is_object()) {
    CV_ERROR(kTarget, "Faulty configuration file: {}",
             value ? std::string("not a JSON object") : value.error().text());
    config.fault = true;
  } else {
    config.values = std::move(*value);
  }
  if (config.fault) on_fault();
  return config;
}

GlobalConfig global_config_snapshot(const mock_fs::FileSystem& fs) {
  Shared& shared = shared_config(fs);
  std::shared_lock lock(shared.mutex);
  return shared.config;
}

}  // namespace global_config

#include "dive/orvel_local/download_analytics.h"

#include <filesystem>
#include <mutex>

#include "base/analytics-event/publish.h"
#include "base/log/log.h"
#include "dive/model_file_protocol/model_file.h"
#include "dive/orvel_local/model_decryption.h"
#include "dive/orvel_local/model_files.h"
#include "shared/analytics/observers.h"

namespace orvel_local {
namespace {

using analytics_event::AnalyticsEvent;
using analytics_event::AnalyticsEventKind;
using analytics_event::Json;

class ModelHashesProvider final : public analytics_event::PropertiesProvider {
 public:
  // Keeps only a reference, so the file system must outlive the provider; the folder is listed on
  // each add_properties call.
  explicit ModelHashesProvider(const mock_fs::FileSystem& fs) : fs_(fs) {}
  void add_properties(analytics_event::PropertyMap& properties,
                      const analytics_event::PropertyMap&) override {
    properties.insert("models_hashes", collect_model_hashes(fs_));
  }

 private:
  const mock_fs::FileSystem& fs_;
};

class NothingProvider final : public analytics_event::PropertiesProvider {
 public:
  void add_properties(analytics_event::PropertyMap&, const analytics_event::PropertyMap&) override {
  }
};

void log_once(Timer& timer, logging::Level level, std::string_view head) {
  // An empty timer means the step was already logged or never timed.
  if (!timer) return;
  auto elapsed = Clock::now() - *timer;
  // Reset before logging, so a second call on the same timer does nothing.
  timer.reset();
  CV_LOG(level, kDownloaderV2Target, "{}{}", head, model_file_protocol::format_duration(elapsed));
}

}  // namespace

AnalyticsEvent download_finished_event(std::chrono::nanoseconds elapsed, int attempt,
                                       std::string_view model_hash) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // Truncates to whole minutes: 179 s gives 2. Zero or negative seconds give 0, which also keeps a
  // negative count out of the unsigned cast.
  std::uint64_t minutes = seconds > 0 ? static_cast<std::uint64_t>(seconds) / 60 : 0;
  return AnalyticsEvent::from_kind(AnalyticsEventKind::LocalModelDownloadFinished)
      .with_property("download_time_minutes", minutes)
      .with_property("model_hash", model_hash)
      .with_property("attempt", attempt)
      .with_property("resumable_mode", true)
      .with_property("is_unified_model", true);
}

void publish_download_finished_event(Clock::time_point pass_started, int attempt,
                                     std::string_view model_hash) {
  analytics_event::publish_analytics_event(
      download_finished_event(Clock::now() - pass_started, attempt, model_hash));
}

Json collect_model_hashes(const mock_fs::FileSystem& fs) {
  auto dir = models_dir(fs);
  if (!dir) return nullptr;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return nullptr;
  std::string joined;
  bool first = true;
  // A failed increment stops the listing but keeps the stems gathered so far instead of returning
  // null.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // Skips names without a dot and names whose only dot comes first.
    // "89ce67cd.corvanemodel.partial" ends in "partial", so partial downloads fail the extension
    // check.
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1) != kModelExtension) continue;
    std::string stem = name.substr(0, dot);
    // Stems that are not valid UTF-8 are left out of the joined string. An empty folder yields an
    // empty string, not null.
    if (!analytics_event::is_valid_utf8(stem)) continue;
    if (!first) joined += ", ";
    joined += stem;
    first = false;
  }
  return joined;
}

std::unique_ptr<analytics_event::PropertiesProvider> DownloaderObserver::properties_provider()
    const {
  return std::make_unique<ModelHashesProvider>(fs_);
}

std::unique_ptr<analytics_event::PropertiesProvider>
DownloaderObserver::obfuscated_properties_provider() const {
  return std::make_unique<NothingProvider>();
}

void register_downloader_observer(const mock_fs::FileSystem& fs) {
  static std::once_flag once;
  // Only the first call's fs is kept; later calls with another fs have no effect.
  std::call_once(once, [&] {
    analytics::register_analytics_observer(std::make_unique<DownloaderObserver>(fs));
  });
}

void log_decrypting_time(Timer& timer) {
  log_once(timer, logging::Level::Info, "decrypting took ");
}

void log_step_time(Timer& timer) {
  log_once(timer, logging::Level::Debug, "took ");
}

}  // namespace orvel_local

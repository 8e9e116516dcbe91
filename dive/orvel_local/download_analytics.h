#pragma once
// What the model acquisition reports: its usage events, the observer that
// adds the models on disk to every event the process sends, and the timers
// that log how long a step took.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/analytics-event/analytics_event.h"
#include "base/analytics-event/registry.h"
#include "base/mock_fs/file_system.h"

namespace orvel_local {

using Clock = std::chrono::steady_clock;
using Timer = std::optional<Clock::time_point>;

// "local-model-download-finished" with download_time_minutes (whole minutes
// on the pass's clock), model_hash, attempt, resumable_mode and
// is_unified_model, published without waiting.
analytics_event::AnalyticsEvent download_finished_event(std::chrono::nanoseconds elapsed,
                                                        int attempt, std::string_view model_hash);
void publish_download_finished_event(Clock::time_point pass_started, int attempt,
                                     std::string_view model_hash);

// The stems of the complete model files in the models folder ("<hash>" of
// "<hash>.corvanemodel"), in listing order, joined by ", "; null when the
// folder cannot be found or listed.
analytics_event::Json collect_model_hashes(const mock_fs::FileSystem& fs);

// Adds models_hashes to every event; never removed.
class DownloaderObserver final : public analytics_event::AnalyticsObserver {
 public:
  explicit DownloaderObserver(const mock_fs::FileSystem& fs) : fs_(fs) {}
  std::string name() const override { return "Downloader Observer"; }
  bool accepts(std::string) const override { return true; }
  std::unique_ptr<analytics_event::PropertiesProvider> properties_provider() const override;
  std::unique_ptr<analytics_event::PropertiesProvider> obfuscated_properties_provider()
      const override;

 private:
  const mock_fs::FileSystem& fs_;
};

// Registers DownloaderObserver the first time; later calls do nothing. `fs`
// must live as long as the process.
void register_downloader_observer(const mock_fs::FileSystem& fs);

// Each logs once, when the timer is present, and clears it:
// "decrypting took " at Info, "took " at Debug.
void log_decrypting_time(Timer& timer);
void log_step_time(Timer& timer);

}  // namespace orvel_local

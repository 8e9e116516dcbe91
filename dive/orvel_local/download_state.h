#pragma once
// The download state: what the model acquisition is doing at this moment,
// and its JSON form for the download-state request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/date_time/date_time.h"
#include "dive/model_file_protocol/model_file.h"
#include "shared/models_api/model_metadata.h"
#include "shared/orvel_protocol/model_metadata.h"

namespace orvel_local {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Nothing downloaded yet, or nothing since the failure it names.
struct NotStarted {
  std::optional<std::string> last_failure;
  bool operator==(const NotStarted&) const = default;
};

struct RetrievingMetadata {
  bool operator==(const RetrievingMetadata&) const = default;
};
struct Downloading {
  std::string model_hash;
  std::optional<UtcTime> download_started;
  // Bytes of the partial file, those of earlier passes included.
  std::uint64_t crnt_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const Downloading&) const = default;
};
struct Decrypting {
  bool operator==(const Decrypting&) const = default;
};
struct VerifyingChecksum {
  bool operator==(const VerifyingChecksum&) const = default;
};
using ProgressState = std::variant<RetrievingMetadata, Downloading, Decrypting, VerifyingChecksum>;

struct InProgress {
  ProgressState state;
  bool operator==(const InProgress&) const = default;
};

struct DownloadedModel {
  orvel_protocol::ModelMetadata metadata;
  std::string path;
  bool is_private = false;
  models_api::ModelSize model_size = models_api::ModelSize::XSmall;
  std::optional<std::string> private_model_id;
  std::optional<std::string> private_model_source;
  std::optional<date_time::DateTime> private_model_upload_time;
  // Shared, never copied.
  std::shared_ptr<const model_file_protocol::LoadedModelFile> loaded_model;
  bool operator==(const DownloadedModel&) const = default;
};

struct Finished {
  DownloadedModel model;
  bool operator==(const Finished&) const = default;
};

using DownloadState = std::variant<NotStarted, InProgress, Finished>;

// "NotStarted", "InProgress", "Finished".
std::string_view state_name(const DownloadState& state);
// "RetrievingMetadata", "Downloading", "Decrypting", "VerifyingChecksum".
std::string_view progress_name(const ProgressState& state);

// {"NotStarted": {"last_failure": ...}}, {"InProgress": {"kind": ..., ...}},
// {"Finished": {...}}: one key naming the variant, fields in declared order.
nlohmann::ordered_json download_state_json(const DownloadState& state);

// One mutex-guarded state, shared by whoever writes or reads it. The lock is
// held only for a copy or a replacement.
class DownloadStateCell {
 public:
  DownloadState snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(DownloadState value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock (for a look that may log).
  template <typename F>
  auto inspect(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  DownloadState value_ = NotStarted{};
};

inline void set_download_state(DownloadStateCell& cell, DownloadState value) {
  cell.set(std::move(value));
}

}  // namespace orvel_local

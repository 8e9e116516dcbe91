/*
 * Loads this process's configuration record once and shares it behind a read-write lock. When the
 * file is missing or unreadable, it builds a replacement and tries to create the file. A file that
 * reads is migrated, and the install time file is kept in step. load_global_config takes
 * everything outside the file through a LoadEnvironment, which `process` fills with the real
 * hooks. shared_global_config runs that load once under call_once and hands every caller the same
 * slot. A watcher thread, fed through EventChannel, re-reads the file into the slot after each
 * event for the configuration path, taking the exclusive lock while snapshots copy under the
 * shared lock.
 */
#include "shared/global_config/shared_global_config.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/analytics-event/analytics_event.h"
#include "base/analytics-event/publish.h"
#include "base/application/exit_hooks.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "base/platform/file_watcher.h"
#include "base/platform/files.h"
#include "base/platform/os_error.h"
#include "shared/analytics/observers.h"
#include "shared/defaults/properties.h"
#include "shared/global_config/features.h"
#include "shared/global_config/fix_faulty_config.h"
#include "shared/global_config/git_config.h"
#include "shared/global_config/global_config_observer.h"
#include "shared/global_config/migrations.h"
#include "shared/global_config/switches.h"

namespace global_config {
namespace {

constexpr const char* kTarget = "global_config::global_config";
constexpr int kRepairAttempts = 5;
constexpr auto kWatchDebounce = std::chrono::milliseconds(100);
constexpr auto kSettleBeforeRefresh = std::chrono::milliseconds(100);

// Only a filesystem I/O error whose code means not found marks a new install. JSON errors and
// every other filesystem error are treated as a faulty file.
bool is_missing_file(const GlobalConfigError& error) {
  return error.kind == GlobalConfigError::Kind::Fs && error.fs &&
         error.fs->kind == mock_fs::FsErrorKind::Io && platform::is_not_found(error.fs->io.code);
}

// Only the exact lower-case word counts.
void exit_when_asked_to_fail() {
  const char* value = std::getenv(kFailOnFaultyConfigVariable);
  // "TRUE", "1" or "true " do not end the process.
  if (value != nullptr && std::string_view(value) == "true") application::exit(-1);
}

defaults::UtcDateTime to_date_time(UtcTime time) {
  const auto since = time.time_since_epoch();
  // floor rounds toward negative infinity, so the remainder stays in [0, 1e9). For example, 1.5 s
  // before the epoch gives seconds -2 and nanos 500000000.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = since - seconds;
  return defaults::UtcDateTime(seconds.count(), static_cast<std::uint32_t>(nanos.count()), 0);
}

UtcTime to_utc_time(const defaults::UtcDateTime& moment) {
  return UtcTime(std::chrono::seconds(moment.utc_seconds()) +
                 std::chrono::nanoseconds(moment.nanos()));
}

// Decimal nanoseconds since 1970, as config_user_id writes them; a stored
// moment may lie beyond what 64 bits of nanoseconds hold.
std::string nanos_text(const defaults::UtcDateTime& moment) {
  // The product is taken in 128 bits. For example, 1 s and 5 ns give 1000000005, and the do-while
  // still emits "0" for zero.
  __int128 n = static_cast<__int128>(moment.utc_seconds()) * 1'000'000'000 + moment.nanos();
  const bool negative = n < 0;
  if (negative) n = -n;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return negative ? "-" + digits : digits;
}

bool same_moment(const defaults::UtcDateTime& a, UtcTime b) {
  // Both sides are compared in the same seconds-and-nanos split that is written to the install
  // time file.
  const defaults::UtcDateTime other = to_date_time(b);
  return a.utc_seconds() == other.utc_seconds() && a.nanos() == other.nanos();
}

// Whether a faulty file could have been mended; the mended record is not used.
void report_repair(const LoadEnvironment& env) {
  // Only session properties come out of this. The record actually loaded is still built from
  // defaults by the caller.
  auto text = read_raw_config_text(*env.fs);
  if (!text) {
    env.set_session_property("raw_faulty_config_read_error", "true");
    return;
  }
  auto repaired = fix_faulty_config(*text, kRepairAttempts);
  if (repaired) {
    CV_DEBUG(kTarget, "was able to recover config");
    env.set_session_property("recovered_config_success", "true");
    env.set_session_property("recovered_config_user_id", config_user_id(*repaired));
  } else {
    const std::string error = repaired.error().text();
    CV_DEBUG(kTarget, "could not recover config {}", error);
    env.set_session_property("recovered_config_success", "false");
    env.set_session_property("recovered_config_error", error);
  }
}

// Defaults with the install time, the drawn generation and its telemetry.
GlobalConfig new_config(const LoadEnvironment& env, bool is_new_install) {
  GlobalConfig config = default_global_config(env.git_email);
  // A stored install time is reused, so a replaced file keeps the original creation time.
  // Otherwise the default's creation time becomes the stored one.
  if (auto stored = env.read_install_time()) {
    config.creation_time = to_utc_time(*stored);
    env.set_session_property("did_recover_install_time", "true");
    env.set_session_property("recovered_install_time", nanos_text(*stored));
  } else {
    // A fresh install reports nothing about recovery, only the write.
    if (!is_new_install) env.set_session_property("did_recover_install_time", "false");
    env.write_install_time(to_date_time(config.creation_time));
  }
  // The generation is drawn before the feature check because the check receives the whole record,
  // including this generation.
  config.generation = env.draw_generation();
  config.enable_telemetry = env.feature_enabled(config, "telemetry");
  return config;
}

void compare_install_time(const LoadEnvironment& env, const GlobalConfig& config) {
  auto stored = env.read_install_time();
  // A missing install time file is written from the record and reported as a match.
  if (!stored) {
    CV_DEBUG(kTarget, "creating install time file");
    env.write_install_time(to_date_time(config.creation_time));
    env.set_session_property("recovered_install_time_match", "true");
    return;
  }
  env.set_session_property("recovered_install_time", nanos_text(*stored));
  if (same_moment(*stored, config.creation_time)) {
    CV_TRACE(kTarget, "no changes detected in installation time file");
    env.set_session_property("recovered_install_time_match", "true");
  } else {
    CV_WARN(kTarget,
            "installation id InstallTime {{ installation_time: {} }} doesn't match config id {}",
            defaults::utc_text(*stored), config_user_id(config));
    env.set_session_property("recovered_install_time_match", "false");
  }
}

std::expected<void, GlobalConfigError> create_file(const LoadEnvironment& env,
                                                   const GlobalConfig& config) {
  auto text = write_global_config(config);
  // Each step's failure is wrapped into GlobalConfigError with the matching kind, so the caller
  // sees one error type.
  if (!text) return std::unexpected(GlobalConfigError::of_json(std::move(text.error())));
  auto path = global_config_path(*env.fs);
  if (!path) return std::unexpected(std::move(path.error()));
  auto written = env.fs->write_new(*path, *text);
  if (!written) return std::unexpected(GlobalConfigError::of_fs(std::move(written.error())));
  return {};
}

void open_welcome_page(const LoadEnvironment& env, const GlobalConfig& config) {
  // The page is skipped when that environment variable is set, or when the feature routes the
  // welcome to the hub instead.
  if (std::getenv(kGitpodRepoRootVariable) != nullptr) return;
  if (env.feature_enabled(config, "should_open_welcome_in_hub")) return;
  const std::string address = welcome_page_address(env.client_name(), config_user_id(config));
  auto opened = env.browser->open(address);
  if (opened) return;
  CV_ERROR(kTarget, "Failed to open web browser: {}", platform::os_error_text(opened.error()));
  // The failure report runs on a detached thread so the load does not wait for publishing. The
  // address and error are copied into it.
  std::thread([address, error = opened.error()]() mutable {
    report_browser_open_failure(std::move(address), error);
  }).detach();
}

std::optional<std::string> wildcard_client_name() {
  auto gathered = analytics::collect_event_properties(analytics::kWildcardKind, {});
  return client_property_text(gathered.properties);
}

// A channel that closes when the watcher, its only sender, is released.
struct EventChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<platform::FileEvent> events;
  bool closed = false;

  void push(platform::FileEvent event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    ready.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
  std::optional<platform::FileEvent> receive() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return closed || !events.empty(); });
    if (events.empty()) return std::nullopt;
    auto event = std::move(events.front());
    events.pop_front();
    return event;
  }
};

struct ChannelSender {
  std::shared_ptr<EventChannel> channel;
  // Closing on destruction turns the release of the last sender into the end signal for the loop's
  // receive.
  ~ChannelSender() { channel->close(); }
};

// Same components: repeated separators and "." do not count, letter case does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // No symlinks are resolved; only the spelling of the two paths is compared.
  return a.lexically_normal() == b.lexically_normal();
}

void config_watcher_loop(EventChannel& channel, const std::filesystem::path& path,
                         const GlobalConfigHandle& handle) {
  while (auto event = channel.receive()) {
    bool matches = false;
    // One event can name several paths. Any match triggers a refresh, and events for other files
    // in the watched folder are skipped.
    for (const auto& p : event->paths) matches = matches || same_path(p, path);
    if (!matches) continue;
    CV_TRACE(kTarget, "Config directory saw event {}", platform::debug_text(*event));
    // The pause lets a writer finish before the file is re-read. Every matching event causes a
    // full refresh.
    std::this_thread::sleep_for(kSettleBeforeRefresh);
    refresh_global_config(*handle);
  }
}

class RunningConfigWatch final : public ConfigWatch {
 public:
  RunningConfigWatch(std::shared_ptr<EventChannel> channel,
                     std::unique_ptr<platform::FileWatcher> watcher, std::filesystem::path path,
                     GlobalConfigHandle handle)
      : channel_(std::move(channel)), watcher_(std::move(watcher)) {
    thread_ = panic_support::start_named_thread(
        "Global Config Upon Modification",
        [channel = channel_, path = std::move(path), handle = std::move(handle)] {
          config_watcher_loop(*channel, path, handle);
        });
  }
  ~RunningConfigWatch() override {
    // The watcher must go before the join. Otherwise receive would never see the channel close,
    // and the join would wait forever.
    watcher_.reset();  // closes the channel, which ends the loop
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<EventChannel> channel_;
  std::unique_ptr<platform::FileWatcher> watcher_;
  std::thread thread_;
};

GlobalConfigHandle& process_slot() {
  // The pointer is never deleted, so the slot is not destroyed during static destruction at exit.
  static GlobalConfigHandle* handle = new GlobalConfigHandle;
  return *handle;
}

std::once_flag& process_once() {
  static std::once_flag once;
  return once;
}

}  // namespace

// The process environment keeps the default 200 ms retry delay and starts the watcher. It also
// registers the observer, which load tests leave off.
LoadEnvironment LoadEnvironment::process(const mock_fs::FileSystem& fs) {
  LoadEnvironment env;
  env.fs = &fs;
  env.git_email = [](GitUser::Source source) {
    return git_user_email_hash(source, GitConfigPlaces::system(), defaults::properties_store());
  };
  env.draw_generation = [] { return global_config::draw_generation(); };
  env.feature_enabled = [](const GlobalConfig& config, std::string_view name) {
    return is_feature_enabled(config, name);
  };
  env.read_install_time = [] { return defaults::read_install_time(); };
  env.write_install_time = [](const defaults::UtcDateTime& moment) {
    defaults::write_install_time(moment);
  };
  env.set_session_property = [](std::string key, std::string value) {
    defaults::set_session_property(std::move(key), std::move(value));
  };
  env.on_fault = exit_when_asked_to_fail;
  env.client_name = wildcard_client_name;
  env.browser = &platform::system_browser();
  env.register_observer = true;
  return env;
}

GlobalConfigHandle load_global_config(const LoadEnvironment& env) {
  SharedGlobalConfig state;
  state.fs = env.fs;
  bool created = false;
  bool changed = false;
  auto read = read_global_config(*env.fs);
  if (read) {
    state.config = std::move(*read);
    // Only a file that read is migrated. Records built here from defaults skip the rules.
    changed = migrate_global_config(state.config, env.git_email);
    compare_install_time(env, state.config);
  } else {
    const GlobalConfigError& error = read.error();
    // Repair is attempted only for text that failed as JSON, not for filesystem errors.
    if (error.kind == GlobalConfigError::Kind::Json) report_repair(env);
    state.is_new_install = is_missing_file(error);
    if (!state.is_new_install) state.fault = error.debug();
    CV_ERROR(kTarget, "failed to read config, using default: {}", error.text());
    // This runs after the fault is recorded but before any write, so a requested exit leaves the
    // file as the user had it.
    if (!state.is_new_install) env.on_fault();
    state.config = new_config(env, state.is_new_install);
    // A faulty existing file blocks later saves, so the user's file is not overwritten by
    // defaults.
    state.write_blocked = !state.is_new_install;
    auto create = create_file(env, state.config);
    if (create) {
      created = true;
    } else {
      CV_ERROR(kTarget, "Could not create config: {}", create.error().text());
      std::this_thread::sleep_for(env.retry_delay);
      // After a failed create, this is no longer treated as a new install, so no welcome page
      // opens. A file that reads now replaces the defaults and lifts the block.
      state.is_new_install = false;
      auto again = read_global_config(*env.fs);
      if (again) {
        state.config = std::move(*again);
        state.fault.reset();
        state.write_blocked = false;
      } else {
        CV_ERROR(kTarget, "failed to retry read config, using default: {}", again.error().text());
        // The second fallback uses bare defaults, without the drawn generation, telemetry or
        // install time handling of new_config.
        state.config = default_global_config(env.git_email);
        state.fault = again.error().debug();
        state.write_blocked = true;
      }
    }
  }
  // Only the migration path sets this flag; created and fallback records are never saved here.
  if (changed) {
    // A file that cannot be written back is no reason not to start: the
    // migrated record serves from memory, and the next start tries again.
    if (auto saved = save_global_config(state); !saved) {
      CV_ERROR(kTarget, "could not update config: {}", saved.error().debug());
    }
  }
  // The welcome page opens only when this load itself created the file for a missing one.
  if (created && state.is_new_install) open_welcome_page(env, state.config);

  auto handle = std::make_shared<GlobalConfigSlot>();
  handle->state = std::move(state);
  if (env.start_watcher) {
    if (auto path = global_config_path(*env.fs)) {
      // Watches for the rest of the process.
      (void)start_config_watcher(*path, handle).release();
    }
  }
  if (env.register_observer) {
    analytics::register_analytics_observer(
        global_config_observer(GlobalConfigSources::process(handle)));
  }
  return handle;
}

GlobalConfigHandle shared_global_config(const mock_fs::FileSystem& fs) {
  // Concurrent first callers wait for one load. Only the first call's `fs` is used, and later ones
  // are ignored.
  std::call_once(process_once(),
                 [&fs] { process_slot() = load_global_config(LoadEnvironment::process(fs)); });
  return process_slot();
}

GlobalConfigHandle shared_global_config() {
  std::call_once(process_once(), [] {
    // After any load, the flag is spent and this lambda never runs. Before one, it runs and
    // panics.
    panic_support::panic("the global configuration is used before start-up loaded it");
  });
  return process_slot();
}

GlobalConfig global_config_snapshot(const GlobalConfigHandle& handle) {
  // Readers share the lock and each receives its own copy, so a later refresh does not alter it.
  std::shared_lock lock(handle->mutex);
  return handle->state.config;
}

GlobalConfig global_config_snapshot(const mock_fs::FileSystem& fs) {
  return global_config_snapshot(shared_global_config(fs));
}

GlobalConfig global_config_snapshot() {
  return global_config_snapshot(shared_global_config());
}

std::expected<void, GlobalConfigError> save_global_config(const SharedGlobalConfig& state) {
  return save_global_config(state.config, *state.fs, state.write_blocked);
}

void refresh_global_config(GlobalConfigSlot& slot) {
  std::unique_lock lock(slot.mutex);
  bool had_creation_time = false;
  // The read reports through had_creation_time whether the file carried that field.
  auto read = read_global_config(*slot.state.fs, had_creation_time);
  if (!read) {
    CV_ERROR(kTarget, "Could not refresh config: {}", read.error().debug());
    return;
  }
  // A file lacking creation_time keeps the record's value, so the install identity stays the same
  // across refreshes.
  if (!had_creation_time) read->creation_time = slot.state.config.creation_time;
  slot.state.config = std::move(*read);
}

std::string welcome_page_address(const std::optional<std::string>& client,
                                 std::string_view time_stamp) {
  std::string address = kWelcomePage;
  // Without a client, the bare page is returned with no query at all.
  if (!client) return address;
  const auto encode = [&address](std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      // Letters, digits and `*-._` pass unchanged, and a space becomes '+'. Everything else is
      // percent-encoded in upper-case hex. For example, "a b/c" becomes "a+b%2Fc", because '/' is
      // 0x2F, giving the digits 2 and F.
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        address.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        address.push_back('+');
      } else {
        address.push_back('%');
        address.push_back(kHex[c >> 4]);
        address.push_back(kHex[c & 0xf]);
      }
    }
  };
  address += "?clientName=";
  encode(*client);
  address += "&timeStamp=";
  encode(time_stamp);
  return address;
}

void report_browser_open_failure(std::string url, std::error_code error) {
  analytics_event::publish_analytics_event(
      analytics_event::AnalyticsEvent("Failed to open browser")
          .with_property("error", platform::os_error_text(error))
          .with_property("url", std::move(url)));
}

std::uint64_t builtin_hub_version() {
  // Parsed once on first use. Trailing whitespace is trimmed, so "9\n" yields 9. Any other
  // non-digit panics, and empty text would yield 0.
  static const std::uint64_t version = [] {
    std::string_view text = "9\n";
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') panic_support::panic("the built-in hub version is not a number");
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }();
  return version;
}

std::unique_ptr<ConfigWatch> start_config_watcher(const std::filesystem::path& path,
                                                  GlobalConfigHandle handle) {
  auto channel = std::make_shared<EventChannel>();
  auto sender = std::make_shared<ChannelSender>(channel);
  auto watcher = platform::FileWatcher::create(
      [sender](platform::FileEvent event) { sender->channel->push(std::move(event)); },
      kWatchDebounce);
  // After this reset, the watcher's callback holds the only sender. Destroying the watcher
  // therefore closes the channel, including on the failure returns below.
  sender.reset();
  if (!watcher) {
    CV_ERROR(kTarget, "Could not watch {}: {}", path.string(),
             platform::os_error_text(watcher.error()));
    return nullptr;
  }
  // Only a not-found error is tolerated, because the folder watch below catches the file's later
  // creation. Any other error drops the watcher and returns none.
  if (auto watched = (*watcher)->watch(path); !watched) {
    // A file that does not exist yet is seen through its folder once created.
    if (watched.error() != std::errc::no_such_file_or_directory) {
      CV_ERROR(kTarget, "Could not watch {}: {}", path.string(),
               platform::os_error_text(watched.error()));
      return nullptr;
    }
    CV_DEBUG(kTarget, "Could not watch {} yet: {}; watching its folder", path.string(),
             platform::os_error_text(watched.error()));
  }
  // A bare file name has no folder to watch, so only the file itself is watched.
  if (path.has_parent_path()) {
    if (auto watched = (*watcher)->watch(path.parent_path()); !watched) {
      CV_ERROR(kTarget, "Could not watch {}: {}", path.parent_path().string(),
               platform::os_error_text(watched.error()));
      return nullptr;
    }
  }
  // The thread starts in this constructor, after both watches are in place.
  return std::make_unique<RunningConfigWatch>(std::move(channel), std::move(*watcher), path,
                                              std::move(handle));
}

}  // namespace global_config

#include "dive/orvel_endpoints/startup.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/analytics-event/analytics_event.h"
#include "base/analytics-event/publish.h"
#include "base/analytics-event/registry.h"
#include "base/application/exit_hooks.h"
#include "base/corvane_http_api/config.h"
#include "base/locking/named_lock.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "base/platform/file_lock.h"
#include "base/platform/process_info.h"
#include "base/platform/signals.h"
#include "base/text/debug_record.h"
#include "base/text/utf8.h"
#include "dive/cpu_model/cpu_check.h"
#include "dive/orvel_endpoints/alpha_group.h"
#include "dive/orvel_endpoints/cli.h"
#include "dive/orvel_endpoints/request_runner.h"
#include "dive/orvel_endpoints/single_instance.h"
#include "dive/orvel_endpoints/startup_events.h"
#include "shared/analytics/send_params.h"
#include "shared/analytics/send_queue.h"
#include "shared/auth/user_credentials.h"
#include "shared/global_config/shared_global_config.h"
#include "shared/log_buffer/shared_log_buffer.h"
#include "shared/panic_handling/panic_hook.h"
#include "shared/process_setup/exit_signal.h"
#include "shared/process_setup/process_settings.h"
#include "shared/process_setup/setup.h"

namespace orvel_endpoints {
namespace {

namespace fs = std::filesystem;

// Starts a detached, unnamed thread; a thread that cannot be made stops the
// start-up.
void spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] { panic_support::run_catching_panics(body); }).detach();
  } catch (const std::system_error& e) {
    fail_start(std::string("failed to spawn thread: ") + e.what());
  }
}

std::shared_ptr<process_setup::ProcessSettingsValues> process_settings_of(const CommandLine& cli) {
  auto settings = std::make_shared<process_setup::ProcessSettingsValues>();
  settings->log_level_value = cli.log_level;
  settings->log_file_path_value = cli.log_file_path;
  settings->log_to_stderr_value = cli.log_to_stderr;
  settings->client_value = cli.client;
  settings->client_metadata_value = cli.client_metadata;
  settings->tls_config_value = cli.tls_config;
  settings->notification_base_address_value = std::string(kNotificationBaseAddress);
  settings->greedy_orvel_value = cli.greedy_orvel;
  settings->sign_in_enabled_value = true;
  settings->process_event_handler_value = [](process_setup::ProcessEvent) {};
  return settings;
}

fs::path watchdog_program_path() {
  auto exe = platform::current_executable_path();
  if (!exe) fail_start("Could not get current executable path: " + exe.error().message());
  std::error_code ec;
  fs::path full = fs::canonical(*exe, ec);
  if (ec) fail_start("Could not get full executable path: " + ec.message());
  return full.parent_path() / "WD-Corvane.exe";
}

std::string list_debug(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quoted(entries[i]);
  }
  return out + "]";
}

fs::path version_folder(const mock_fs::FileSystem& file_system) {
  auto config = file_system.config_dir();
  if (!config) fail_start("Could not find config dir: " + config.error().display());
  fs::path folder = *config / std::string(kProductVersion);
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (auto made = file_system.create_dir_all(folder); !made) {
      fail_start("Could not create path :" + locking::quoted(folder));
    }
  }
  return folder;
}

[[noreturn]] void fail_to_lock(const fs::path& lock_path, const locking::Error& error) {
  const std::string text =
      fmt::format("could not take the lock {}: {}", locking::quoted(lock_path), error.message());
  CV_ERROR(kStartupTarget, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  application::exit(1);
}

// The lock folder's own lock, which starts that meet pass one at a time while
// they try the instance lock. A holder that never lets go (a start stopped in
// a debugger, any other process) must not stop every start of the version:
// the first wait is bounded, and once it has timed out the later passes of
// this start only try the lock, so the whole start stays bounded and says so
// once.
class FolderGate {
 public:
  explicit FolderGate(fs::path folder) : folder_(std::move(folder)) {}

  // The folder's lock, or none: then the start goes on without it.
  std::optional<platform::LockFile> enter() {
    auto lock = platform::LockFile::open_folder(folder_);
    if (!lock) return std::nullopt;
    const std::chrono::milliseconds wait(timed_out_ ? 0 : kFolderGateWaitMilliseconds);
    auto entered = lock->lock_exclusive_within(wait);
    if (entered) return std::move(*lock);
    if (entered.error().kind == platform::FileLockErrorKind::HeldByAnother && !timed_out_) {
      timed_out_ = true;
      CV_WARN(kStartupTarget,
              "The lock of the folder {} is still held after {} ms; going on without it",
              locking::quoted(folder_), kFolderGateWaitMilliseconds);
    }
    return std::nullopt;
  }

 private:
  fs::path folder_;
  bool timed_out_ = false;
};

// Runs the request runner while holding the lock. Gives true when it ran,
// false when another process holds the lock; any other lock failure ends the
// process with code 1.
bool serve_under_lock(const mock_fs::FileSystem& file_system, const fs::path& lock_path,
                      FolderGate& folder_gate, const std::shared_ptr<const fs::path>& watchdog_path,
                      std::optional<locking::Error>* first_error) {
  // The winner clears the old port file before it lets the next start in: a
  // start that finds the instance lock held can then never read a port file
  // from before the holder's start.
  std::optional<platform::LockFile> gate = folder_gate.enter();
  auto served = locking::with_file_lock(lock_path, true, [&](fs::path port_file) {
    // A port file left by an earlier run must not answer a later start.
    if (auto cleared = clear_port_file(file_system, port_file); !cleared) {
      fail_start("could not clear port file " + locking::quoted(port_file) + ": " +
                 cleared.error().display());
    }
    gate.reset();  // closing lets the next start in
    run_settings_request(file_system, port_file, watchdog_path);
  });
  gate.reset();
  if (served) return true;
  if (!served.error().held_by_another()) fail_to_lock(lock_path, served.error());
  if (first_error && !*first_error) *first_error = served.error();
  return false;
}

// Answers with the running instance's port file. While the file is missing or
// not yet a port reply, it waits (the first instance may still be starting)
// and tries the lock again (the holder may be ending): when it gets the lock
// it serves itself. Returns only in that last case.
void answer_as_second_instance(const mock_fs::FileSystem& file_system, const fs::path& lock_path,
                               FolderGate& folder_gate, const locking::Error& error,
                               const std::optional<orvel_local::Settings>& fat_settings,
                               const std::shared_ptr<const fs::path>& watchdog_path) {
  CV_DEBUG(kStartupTarget, "got error while trying to lock {}: {}", locking::quoted(lock_path),
           error.message());
  if (fat_settings) {
    analytics_event::publish_analytics_event(
        process_already_running_event(*fat_settings, lock_path));
  }
  CV_INFO(kStartupTarget, "Corvane-dive-local is already running, responding with existing port");

  const fs::path port_file = locking::data_file_path(lock_path);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kPortFileWaitMilliseconds);
  std::string last_problem;
  for (;;) {
    auto text = file_system.read_to_string(port_file);
    if (text && port_of_reply(*text)) {
      std::string line = *text + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      application::exit(0);
    }
    std::string problem =
        text ? "not a port reply: " + text::to_utf8_lossy(*text) : text.error().display();
    if (problem != last_problem) {
      CV_WARN(kStartupTarget, "Failed to read port from file {}: {}", locking::quoted(port_file),
              problem);
      last_problem = std::move(problem);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPortFileRetryMilliseconds));
    if (serve_under_lock(file_system, lock_path, folder_gate, watchdog_path, nullptr)) return;
  }
  fail_start("could not read port from file: " + locking::quoted(port_file));
}

void apply_tls_config(const CommandLine& cli) {
  if (!cli.tls_config) return;
  CV_DEBUG(kStartupTarget, "Setting tls_config ca_certs to {}", list_debug(*cli.tls_config));
  corvane_http_api::config::replace_tls_settings(
      corvane_http_api::config::set_tls_config(*cli.tls_config));
}

}  // namespace

void record_client_properties(const std::optional<std::string>& client,
                              const std::vector<std::string>& client_metadata) {
  if (client) analytics_event::set_global_property("client", *client);
  for (const std::string& entry : client_metadata) {
    const size_t first = entry.find('=');
    if (first == std::string::npos || entry.find('=', first + 1) != std::string::npos) continue;
    analytics_event::set_global_property(entry.substr(0, first), entry.substr(first + 1));
  }
}

void binary_main(const mock_fs::FileSystem& file_system) {
  panic_support::set_main_thread_name("main");
  // 1. The exit-signal watcher, detached: from here on an exit signal can end
  // the process at any moment.
  process_setup::exit_signal::start_exit_signal_watcher(file_system);
  // 2-3.
  const CommandLine cli = define_cli();
  auto process_settings = process_settings_of(cli);
  // 4-6.
  panic_handling::install_panic_hook();
  // Made before anything can ask for the user (the analytics provider below).
  if (auto made = auth::init_process_sign_in(file_system); !made) fail_start(made.error());
  // Every event asks for the signed-in user's id token as it goes out, by
  // the sender's deadline.
  analytics::set_send_params_provider(analytics::analytics_send_params_provider(
      std::string(kNotificationBaseAddress),
      [](const http_requests::LateDeadline& deadline) -> std::optional<std::string> {
        auto user = auth::current_user_credentials(deadline);
        if (!user) return std::nullopt;
        return std::move(user->token);
      }));
  // 7.
  auto log_buffer = log_buffer::create_log_buffer();
  process_setup::setup_process(log_buffer, cli.log_level, cli.log_file_path, cli.log_to_stderr);
  // The TLS settings are final before any thread that may build an HTTPS
  // client starts (the analytics sender, the sign-in thread): a client keeps
  // the settings it was built with, so an earlier one would silently trust the
  // default roots, or verify when insecure was asked for. Applied after the
  // logger, so that a ca_certs file that cannot be read is reported.
  apply_tls_config(cli);
  analytics::start_analytics_send_loop();
  // 8-9.
  record_client_properties(cli.client, cli.client_metadata);
  auto watchdog_path = std::make_shared<const fs::path>(watchdog_program_path());
  // 10-13.
  process_setup::set_process_settings(process_settings);
  spawn_detached([] { auth::start_user_credentials(); });
  { auto loaded = global_config::global_config_snapshot(file_system); }
  install_alpha_group_reader();
  log_buffer::shared_log_buffer::set_shared_log_buffer(log_buffer);

  // 14-16.
  if (cli.show_version) {
    std::fprintf(stderr, "%s\n", std::string(kProductVersion).c_str());
    return;
  }
  if (cli.check_support) {
    auto supported = cpu_model::check_cpu_supported();
    if (supported) application::exit(0);
    std::fprintf(stderr, "%s\n", supported.error().c_str());
    application::exit(1);
  }
  // 17-20.
  const auto fat_settings = read_fat_settings(cli.settings);
  CV_INFO(kStartupTarget, "parsed settings are {}",
          fat_settings ? "Some(" + orvel_local::debug_text(*fat_settings) + ")" : "None");
  const std::string model_hash =
      fat_settings ? fat_settings->download.model.crc32_over_file_without_headers : "";
  const fs::path lock_path = lock_file_path(version_folder(file_system), model_hash);
  CV_INFO(kStartupTarget, "local_lock_path {}", locking::quoted(lock_path));

  // 21.
  if (cli.greedy_orvel) {
    run_settings_request(file_system, std::nullopt, watchdog_path);
    return;
  }
  // 22-23.
  FolderGate folder_gate(lock_path.parent_path());
  std::optional<locking::Error> lock_error;
  if (serve_under_lock(file_system, lock_path, folder_gate, watchdog_path, &lock_error)) return;
  answer_as_second_instance(file_system, lock_path, folder_gate, *lock_error, fat_settings,
                            watchdog_path);
}

void run_program() {
  // Writes to a reader that has gone away fail instead of ending the process.
  platform::ignore_broken_pipe_signal();
  // Detached threads use it until the process ends: never destroyed.
  static const auto* file_system = new mock_fs::SystemFileSystem();
  const auto panicked = panic_support::run_until_panic([] { binary_main(*file_system); });
  if (panicked) {
    // The hook reported it to the log, which the user may not see: a failed
    // start says why on standard error too, in one line.
    const std::string line = panic_support::panic_line(*panicked) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(nullptr);
  // A panic of the main thread ends the process with 101 (the hook has
  // reported it). Either way no static destructor runs while other threads
  // may still use what they would destroy.
  std::_Exit(panicked ? 101 : 0);
}

}  // namespace orvel_endpoints

#pragma once
// ProcessSettings: how the shared layer reads the program's command-line
// choices, and the process-wide slot that holds the program's one object.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log/log.h"

namespace process_setup {

// The sign-in component has started its token-refresh thread.
struct CredentialsRefreshStarted {
  bool operator==(const CredentialsRefreshStarted&) const = default;
};
// Events of the shared layer for the program.
using ProcessEvent = std::variant<CredentialsRefreshStarted>;
using ProcessEventHandler = std::function<void(ProcessEvent)>;

// Ten operations, in this order.
class ProcessSettings {
 public:
  virtual ~ProcessSettings() = default;
  virtual const std::optional<logging::Level>& log_level() const = 0;
  virtual const std::optional<std::filesystem::path>& log_file_path() const = 0;
  virtual bool log_to_stderr() const = 0;
  virtual const std::optional<std::string>& client() const = 0;
  virtual const std::vector<std::string>& client_metadata() const = 0;
  virtual const std::optional<std::vector<std::string>>& tls_config() const = 0;
  // A new copy on every call.
  virtual std::string notification_base_address() const = 0;
  virtual bool greedy_orvel() const = 0;
  virtual bool sign_in_enabled() const = 0;
  // A handler must not emit an event itself: it runs under the slot's lock.
  virtual const std::optional<ProcessEventHandler>& process_event_handler() const = 0;
};

// A ProcessSettings that owns copies of its values and never changes.
struct ProcessSettingsValues final : ProcessSettings {
  std::optional<logging::Level> log_level_value;
  std::optional<std::filesystem::path> log_file_path_value;
  bool log_to_stderr_value = false;
  std::optional<std::string> client_value;
  std::vector<std::string> client_metadata_value;
  std::optional<std::vector<std::string>> tls_config_value;
  std::string notification_base_address_value;
  bool greedy_orvel_value = false;
  bool sign_in_enabled_value = true;
  std::optional<ProcessEventHandler> process_event_handler_value;

  const std::optional<logging::Level>& log_level() const override { return log_level_value; }
  const std::optional<std::filesystem::path>& log_file_path() const override {
    return log_file_path_value;
  }
  bool log_to_stderr() const override { return log_to_stderr_value; }
  const std::optional<std::string>& client() const override { return client_value; }
  const std::vector<std::string>& client_metadata() const override { return client_metadata_value; }
  const std::optional<std::vector<std::string>>& tls_config() const override {
    return tls_config_value;
  }
  std::string notification_base_address() const override { return notification_base_address_value; }
  bool greedy_orvel() const override { return greedy_orvel_value; }
  bool sign_in_enabled() const override { return sign_in_enabled_value; }
  const std::optional<ProcessEventHandler>& process_event_handler() const override {
    return process_event_handler_value;
  }
};

// Stores the program's object in the slot, releasing the one held before.
// Waits while a handler runs.
void set_process_settings(std::shared_ptr<const ProcessSettings> settings);
// The object in the slot; null before the start-up stored one.
std::shared_ptr<const ProcessSettings> process_settings();

// Hands the event to the registered object's handler, one event at a time.
// Panics when no object was registered, or when a handler panicked before.
void emit_process_event(ProcessEvent event);

}  // namespace process_setup

#pragma once
// The second half of the start-up: apply the settings file, start the local
// server, tell the editor's process the port, then keep the process alive
// while local connections are open.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "base/mock_fs/file_system.h"

namespace orvel_endpoints {

inline constexpr const char* kStartupTarget = "Corvane_dive_local";

// The idle rule: the loop ends once no connection has been open for more
// than the limit (strictly), counted from the first check that saw none; any
// check that sees a connection, open now or opened since the check before
// (a client may connect once per request), starts it over.
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kIdleLimit = std::chrono::seconds(10);

  explicit IdleWatch(Clock::time_point start, Clock::duration limit = kIdleLimit)
      : idle_since_(start), limit_(limit) {}

  // One check, given the connections open now and those ever opened; true
  // when the process has been idle long enough.
  bool should_exit(std::uint64_t open, std::uint64_t opened, Clock::time_point now);

 private:
  // Valid while `idle_`: the first check of the current run without connections.
  bool idle_ = true;
  std::uint64_t opened_ = 0;
  Clock::time_point idle_since_;
  Clock::duration limit_;
};

// Logs the message at Error, then panics with it: the panic hook shows a
// built message only in opaque form, and a failed start should say why.
[[noreturn]] void fail_start(const std::string& message,
                             std::source_location where = std::source_location::current());
// The same for a constant text, which the panic hook may show as it is.
[[noreturn]] void fail_start(const char* message,
                             std::source_location where = std::source_location::current());

// Runs on the main thread, holding the single-instance lock unless
// `port_file` is absent. Returns only through the idle exit; every failure
// is a panic. On return the port file has been removed, so that no later
// start reads the port of a process that is about to end.
void run_settings_request(const mock_fs::FileSystem& fs,
                          const std::optional<std::filesystem::path>& port_file,
                          std::shared_ptr<const std::filesystem::path> watchdog_path);

}  // namespace orvel_endpoints

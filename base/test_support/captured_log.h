#pragma once
// A logger for tests that keeps every record it is given.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/test_support/hang_guard.h"

namespace test_support {

struct LogRecord {
  logging::Level level;
  std::string target;
  std::string message;
  // When the record was logged.
  std::chrono::steady_clock::time_point at;
};

// Installs itself as the process's logger for its lifetime, with the maximum
// level set to `level`; afterwards no logger is installed and the level is Off.
// Records logged by threads that outlive it are dropped.
class CapturedLog {
 public:
  explicit CapturedLog(logging::Level level = logging::Level::Trace);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogRecord> records() const;
  // Each record as "LEVEL target message".
  std::vector<std::string> lines() const;
  // True when one record reads `line` in the form of lines().
  bool has_line(std::string_view line) const;
  // The messages of one level and target, in order.
  std::vector<std::string> messages(logging::Level level, std::string_view target) const;
  // The records whose message contains `text`.
  std::vector<LogRecord> containing(std::string_view text) const;
  void clear();

  // Waits until `count` records contain `text`; false when `timeout` passes first.
  bool wait_for(std::string_view text, std::size_t count = 1,
                std::chrono::milliseconds timeout = kHangGuard) const;

 private:
  class Sink;
  void add(const logging::Record& record);

  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<LogRecord> records_;
};

}  // namespace test_support

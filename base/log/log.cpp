/*
 * Holds the process's one logger and the global maximum level. write takes a shared lock so
 * threads can log at once, while installing or replacing the logger takes an exclusive lock. The
 * level starts at Off, so the macros skip formatting until set_max_level raises it.
 */
#include "base/log/log.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace logging {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace {

std::shared_mutex& logger_mutex() {
  // Allocated and never freed, like the slot, so the mutex stays usable while the process ends.
  static auto* m = new std::shared_mutex;
  return *m;
}

// Never destroyed: threads may log while the process ends.
std::unique_ptr<Logger>& logger_slot() {
  static auto* slot = new std::unique_ptr<Logger>;
  return *slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enum.
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  // Lowercases ASCII letters only, so "Info" and "INFO" both parse.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool set_logger(std::unique_ptr<Logger> logger) {
  std::unique_lock lock(logger_mutex());
  if (logger_slot()) return false;
  logger_slot() = std::move(logger);
  return true;
}

void replace_logger_for_tests(std::unique_ptr<Logger> logger) {
  std::unique_lock lock(logger_mutex());
  logger_slot() = std::move(logger);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }

Level max_level() { return static_cast<Level>(g_max_level.load()); }

void write(Level level, std::string_view target, std::string_view file, int line,
           std::string_view message) {
  std::shared_lock lock(logger_mutex());
  auto& logger = logger_slot();
  if (!logger || !logger->enabled(level, target)) return;
  // The target also fills the module_path field of the record.
  logger->log(Record{level, target, target, file, line, message});
}

}  // namespace logging

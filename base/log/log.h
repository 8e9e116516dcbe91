#pragma once
// The logging facade: every component logs through these macros with a level
// and a target (its module path). One logger, installed once at start-up,
// decides where records go; before that, records are dropped.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

// Ordered by increasing detail; a record passes when its level <= the filter.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);
// Accepts the names in any case ("trace", "Info", "OFF").
std::optional<Level> parse_level(std::string_view text);

struct Record {
  Level level;
  std::string_view target;
  // The module of the code that logged; empty when unknown.
  std::string_view module_path;
  std::string_view file;
  int line;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process's one logger. Returns false (and keeps the old one)
// when a logger was installed before.
bool set_logger(std::unique_ptr<Logger> logger);
void set_max_level(Level level);
Level max_level();

inline bool level_enabled(Level level) {
  extern std::atomic<int> g_max_level;
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Hands a record to the installed logger; a no-op when none is installed.
void write(Level level, std::string_view target, std::string_view file, int line,
           std::string_view message);

// Test support: replaces any installed logger (set_logger refuses a second).
void replace_logger_for_tests(std::unique_ptr<Logger> logger);

}  // namespace logging

#define CV_LOG(level, target, ...)                                                    \
  do {                                                                                \
    if (::logging::level_enabled(level)) {                                            \
      ::logging::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                 \
  } while (0)

#define CV_ERROR(target, ...) CV_LOG(::logging::Level::Error, target, __VA_ARGS__)
#define CV_WARN(target, ...) CV_LOG(::logging::Level::Warn, target, __VA_ARGS__)
#define CV_INFO(target, ...) CV_LOG(::logging::Level::Info, target, __VA_ARGS__)
#define CV_DEBUG(target, ...) CV_LOG(::logging::Level::Debug, target, __VA_ARGS__)
#define CV_TRACE(target, ...) CV_LOG(::logging::Level::Trace, target, __VA_ARGS__)

#pragma once
// The log line and the logger that renders each record once and hands the
// line to its outputs in order.

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace process_setup {

// "%Y-%m-%d:%H:%M:%S" of a local time.
std::string format_local_time(const std::tm& local);
// "[" + time + " " + executable name + " " + LEVEL + "] " + message.
std::string log_line(const std::tm& local, std::string_view exe_name, logging::Level level,
                     std::string_view message);
// The log line at the current local time.
std::string log_line_now(std::string_view exe_name, logging::Level level, std::string_view message);

// The file name of the running executable; empty when it cannot be had or is
// not valid UTF-8.
std::string executable_name();

// Filters by one level, renders each record into its log line once, and hands
// every output a copy of the record whose message is that line.
class Dispatcher : public logging::Logger {
 public:
  Dispatcher(logging::Level filter, std::string exe_name,
             std::vector<std::unique_ptr<logging::Logger>> outputs)
      : filter_(filter), exe_name_(std::move(exe_name)), outputs_(std::move(outputs)) {}

  bool enabled(logging::Level level, std::string_view target) const override;
  void log(const logging::Record& record) override;
  void flush() override;

 private:
  logging::Level filter_;
  std::string exe_name_;
  std::vector<std::unique_ptr<logging::Logger>> outputs_;
};

// A logger that passes nothing (level Off).
class DiscardingLogger : public logging::Logger {
 public:
  bool enabled(logging::Level, std::string_view) const override { return false; }
  void log(const logging::Record&) override {}
  void flush() override {}
};

}  // namespace process_setup

/*
 * Builds the "[time exe LEVEL] message" line and the Dispatcher, which filters records by level,
 * renders and escapes each one, and fans it out to its outputs.
 */
#include "shared/process_setup/log_line.h"

#include <fmt/format.h>

#include "base/platform/process_info.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"

namespace process_setup {

std::string format_local_time(const std::tm& local) {
  char text[64];
  // strftime gives 0 when the text does not fit, which yields an empty string; a four-digit year
  // makes 19 characters, e.g. "2025-02-04:09:05:03".
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d:%H:%M:%S", &local);
  return std::string(text, n);
}

std::string log_line(const std::tm& local, std::string_view exe_name, logging::Level level,
                     std::string_view message) {
  return fmt::format("[{} {} {}] {}", format_local_time(local), exe_name,
                     logging::level_name(level), message);
}

std::string log_line_now(std::string_view exe_name, logging::Level level,
                         std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills this tm rather than a shared static one, so concurrent calls do not
  // overwrite each other's time.
  localtime_r(&now, &local);
  return log_line(local, exe_name, level, message);
}

std::string executable_name() {
  auto exe = platform::current_executable_path();
  if (!exe) return "";
  std::string name = exe->filename().native();
  if (!text::is_valid_utf8(name)) return "";
  return name;
}

bool Dispatcher::enabled(logging::Level level, std::string_view) const {
  // Lower values are more severe: with filter Debug, Debug passes and Trace does not; a record at
  // level Off never passes.
  return level != logging::Level::Off && static_cast<int>(level) <= static_cast<int>(filter_);
}

void Dispatcher::log(const logging::Record& record) {
  if (!enabled(record.level, record.target)) return;
  // A line may quote bytes from anywhere; made valid here, it cannot break
  // the log file's readers or a GetLogs reply, whatever it quotes.
  std::string line = text::escape_malformed(log_line_now(exe_name_, record.level, record.message));
  // Level and target stay, so each output can still filter and prefix by them; only the message
  // becomes the full line.
  logging::Record rendered = record;
  rendered.message = line;
  for (auto& output : outputs_) {
    if (output->enabled(record.level, record.target)) output->log(rendered);
  }
}

void Dispatcher::flush() {
  for (auto& output : outputs_) output->flush();
}

}  // namespace process_setup

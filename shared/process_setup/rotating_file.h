#pragma once
// The log file outputs: a file that rotates by size into numbered files, and
// the plain file used when the rotating one cannot start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "base/log/log.h"
#include "base/platform/files.h"

namespace process_setup {

inline constexpr uint64_t kLogRotationBytes = 10'240'000;
inline constexpr size_t kRotatedLogFilesKept = 10;

// The parts of the rotating file's names, derived from the command-line path.
struct LogFileNames {
  std::filesystem::path folder;
  std::string base;
  std::string suffix;

  // folder / base + "_rCURRENT." + suffix
  std::filesystem::path active() const;
  // folder / base + "_r" + five-digit number + "." + suffix
  std::filesystem::path rotated(uint64_t number) const;
};
LogFileNames log_file_names(const std::filesystem::path& path);

// Appends "LEVEL [module] " + line to the active file, and renames it to the
// next numbered file once it has grown beyond the threshold; only the newest
// `keep` numbered files remain. The active file is opened at the first line.
class RotatingFileWriter : public logging::Logger {
 public:
  // Creates the folder; fails when it cannot, or when it is not a folder.
  static std::expected<std::unique_ptr<RotatingFileWriter>, std::error_code> start(
      LogFileNames names, uint64_t max_bytes = kLogRotationBytes,
      size_t keep = kRotatedLogFilesKept);

  bool enabled(logging::Level, std::string_view) const override { return true; }
  void log(const logging::Record& record) override;
  void flush() override {}

 private:
  RotatingFileWriter(LogFileNames names, uint64_t max_bytes, size_t keep)
      : names_(std::move(names)), max_bytes_(max_bytes), keep_(keep) {}
  void write_line(const std::string& text);
  void rotate();

  std::mutex mutex_;
  LogFileNames names_;
  uint64_t max_bytes_;
  size_t keep_;
  platform::File active_;
  uint64_t size_ = 0;
};

// Appends each line + "\n" to one file.
class PlainFileOutput : public logging::Logger {
 public:
  explicit PlainFileOutput(platform::File file) : file_(std::move(file)) {}
  bool enabled(logging::Level, std::string_view) const override { return true; }
  void log(const logging::Record& record) override;
  void flush() override {}

 private:
  std::mutex mutex_;
  platform::File file_;
};

// Writes each line + "\n" to standard error, never coloured.
class StderrOutput : public logging::Logger {
 public:
  bool enabled(logging::Level, std::string_view) const override { return true; }
  void log(const logging::Record& record) override;
  void flush() override;
};

}  // namespace process_setup

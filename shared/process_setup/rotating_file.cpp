/*
 * Writes log lines to files and to standard error. log_file_names splits a user path into folder,
 * base and suffix. RotatingFileWriter opens the active file at the first line and counts the bytes
 * written; once the count passes the limit, it renames the file to the next number and deletes the
 * oldest numbered files beyond the keep count. Its file state is touched only under its mutex, and
 * failures are reported on standard error rather than thrown.
 */
#include "shared/process_setup/rotating_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/text/utf8.h"

namespace process_setup {
namespace {

namespace fs = std::filesystem;

void report(const std::string& what, const std::error_code& ec) {
  std::string text = fmt::format("log file: {}: {}\n", what, ec.message());
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

fs::path LogFileNames::active() const {
  return folder / (base + "_rCURRENT." + suffix);
}

fs::path LogFileNames::rotated(uint64_t number) const {
  // {:05} pads to five digits: base "app", suffix "log" and number 42 give "app_r00042.log", while
  // 123456 keeps all six digits.
  return folder / fmt::format("{}_r{:05}.{}", base, number, suffix);
}

LogFileNames log_file_names(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path trimmed(text);
  LogFileNames names{trimmed.parent_path(), "log", "log"};
  std::string name = trimmed.filename().native();
  if (name.empty() || name == "." || name == "..") return names;
  // rfind takes the last dot: "app.tar.gz" gives base "app.tar" and suffix "gz", while ".hidden"
  // keeps the whole name as base with suffix "log".
  size_t dot = name.rfind('.');
  std::string stem = name;
  std::optional<std::string> extension;
  // A name whose only dot is its first character has no extension.
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  if (text::is_valid_utf8(stem)) names.base = stem;
  if (extension && text::is_valid_utf8(*extension)) names.suffix = *extension;
  return names;
}

std::expected<std::unique_ptr<RotatingFileWriter>, std::error_code> RotatingFileWriter::start(
    LogFileNames names, uint64_t max_bytes, size_t keep) {
  // A bare file name puts the files in the working folder.
  if (names.folder.empty()) names.folder = ".";
  std::error_code ec;
  fs::create_directories(names.folder, ec);
  if (ec) return std::unexpected(ec);
  // Catches a folder path that exists as a file; is_directory then leaves ec clear, so
  // not_a_directory is supplied.
  if (!fs::is_directory(names.folder, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return std::unique_ptr<RotatingFileWriter>(
      new RotatingFileWriter(std::move(names), max_bytes, keep));
}

void RotatingFileWriter::log(const logging::Record& record) {
  std::string_view module = record.module_path.empty() ? "<unnamed>" : record.module_path;
  write_line(
      fmt::format("{} [{}] {}\n", logging::level_name(record.level), module, record.message));
}

void RotatingFileWriter::write_line(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!active_.is_open()) {
    // Named after the user's log path: whatever the user put there (a FIFO
    // with a reader) gets the lines.
    auto opened = platform::File::open_user_path(names_.active(), platform::OpenMode::Append);
    if (!opened) {
      report("cannot open " + names_.active().string(), opened.error());
      return;
    }
    active_ = std::move(*opened);
    std::error_code ec;
    // Seeded from the file's current size, so lines from an earlier run count toward the limit; 0
    // when the size cannot be read.
    auto size = fs::file_size(names_.active(), ec);
    size_ = ec ? 0 : size;
  }
  if (auto written = active_.write_all(bytes_of(text)); !written) {
    report("cannot write " + names_.active().string(), written.error());
    return;
  }
  size_ += text.size();
  // Checked after the write, so a file can pass max_bytes by up to one line before it rotates.
  if (size_ > max_bytes_) rotate();
}

void RotatingFileWriter::rotate() {
  (void)active_.close();
  size_ = 0;
  // Numbered files of these names, with their numbers.
  const std::string prefix = names_.base + "_r";
  const std::string ending = "." + names_.suffix;
  std::vector<std::pair<uint64_t, fs::path>> rotated;
  std::error_code ec;
  // With ec, an unreadable folder ends the loop at once, leaving no numbered files and numbering
  // from 0.
  for (const auto& entry : fs::directory_iterator(names_.folder, ec)) {
    std::string name = entry.path().filename().native();
    if (name.size() <= prefix.size() + ending.size() || !name.starts_with(prefix) ||
        !name.ends_with(ending)) {
      continue;
    }
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - ending.size());
    // Five digits is the padded minimum, and at most 18 digits keeps stoull within uint64_t;
    // "app_r00007.log" yields 7.
    if (digits.size() < 5 || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    rotated.emplace_back(std::stoull(digits), entry.path());
  }
  std::sort(rotated.begin(), rotated.end());
  // Numbering continues past the highest number, not into gaps: files 3 and 7 give 8.
  uint64_t next = rotated.empty() ? 0 : rotated.back().first + 1;
  fs::path target = names_.rotated(next);
  fs::rename(names_.active(), target, ec);
  // The active file stays in place, closed with size 0, so the next line reopens it and appends.
  if (ec) {
    report("cannot rotate " + names_.active().string(), ec);
    return;
  }
  rotated.emplace_back(next, target);
  // Sorted, so the lowest numbers go first: with keep 10 and 11 numbered files, the oldest one is
  // removed. Removal errors are ignored.
  while (rotated.size() > keep_) {
    fs::remove(rotated.front().second, ec);
    rotated.erase(rotated.begin());
  }
}

void PlainFileOutput::log(const logging::Record& record) {
  // Only the message is written, formatted before the lock is taken.
  std::string text = std::string(record.message) + "\n";
  std::lock_guard lock(mutex_);
  if (auto written = file_.write_all(bytes_of(text)); !written) {
    report("cannot write", written.error());
  }
}

void StderrOutput::log(const logging::Record& record) {
  std::string text = std::string(record.message) + "\n";
  // One call per line: stdio locks the stream, so lines never interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void StderrOutput::flush() {
  std::fflush(stderr);
}

}  // namespace process_setup

#pragma once
// The file-system facade: every component that touches the disk goes through
// this interface, so tests can answer the executable path and config folder.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/mock_fs/fs_error.h"

namespace mock_fs {

using Path = std::filesystem::path;
using TimePoint = std::chrono::system_clock::time_point;

// The sixteen operations, in this order. Implementations may be used from
// several threads at once. Contents are bytes held in std::string.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The full path of the running executable.
  virtual std::expected<Path, FsError> current_exe() const = 0;
  // Copies a file, replacing an existing target.
  virtual std::expected<void, FsError> copy(const Path& from, const Path& to) const = 0;
  // Moves a file with write-through; an existing target is never replaced.
  virtual std::expected<void, FsError> rename(const Path& from, const Path& to) const = 0;
  // Creates an empty file; fails when it exists. The error is the bare I/O error.
  virtual std::expected<void, std::error_code> create_new(const Path& path) const = 0;
  virtual std::expected<std::string, FsError> read(const Path& path) const = 0;
  // With `atomic`: the atomic write, replacing the target. Without: the plain
  // write into an existing file.
  virtual std::expected<void, FsError> write(const Path& path, std::string_view bytes,
                                             bool atomic) const = 0;
  // The atomic write that fails when the target exists.
  virtual std::expected<void, FsError> write_new(const Path& path,
                                                 std::string_view bytes) const = 0;
  virtual std::expected<TimePoint, FsError> modified(const Path& path) const = 0;
  virtual std::expected<Path, FsError> config_dir() const = 0;
  virtual std::expected<Path, FsError> data_dir() const = 0;
  virtual std::string app_dir_name() const = 0;
  virtual std::expected<void, FsError> remove_file(const Path& path) const = 0;
  // A file or folder that is not there counts as removed.
  virtual std::expected<void, FsError> remove_file_if_exists(const Path& path) const = 0;
  virtual std::expected<std::string, FsError> read_to_string(const Path& path) const = 0;
  // A facade whose executable path is `exe`, keeping this one's config folder.
  virtual std::unique_ptr<FileSystem> with_exe_path(Path exe) const = 0;
  // Creates a folder with its missing parents; an existing folder is fine.
  virtual std::expected<void, FsError> create_dir_all(const Path& path) const = 0;
};

// The real disk.
class SystemFileSystem : public FileSystem {
 public:
  std::expected<Path, FsError> current_exe() const override;
  std::expected<void, FsError> copy(const Path& from, const Path& to) const override;
  std::expected<void, FsError> rename(const Path& from, const Path& to) const override;
  std::expected<void, std::error_code> create_new(const Path& path) const override;
  std::expected<std::string, FsError> read(const Path& path) const override;
  std::expected<void, FsError> write(const Path& path, std::string_view bytes,
                                     bool atomic) const override;
  std::expected<void, FsError> write_new(const Path& path, std::string_view bytes) const override;
  std::expected<TimePoint, FsError> modified(const Path& path) const override;
  std::expected<Path, FsError> config_dir() const override;
  std::expected<Path, FsError> data_dir() const override;
  std::string app_dir_name() const override;
  std::expected<void, FsError> remove_file(const Path& path) const override;
  std::expected<void, FsError> remove_file_if_exists(const Path& path) const override;
  std::expected<std::string, FsError> read_to_string(const Path& path) const override;
  std::unique_ptr<FileSystem> with_exe_path(Path exe) const override;
  std::expected<void, FsError> create_dir_all(const Path& path) const override;
};

// Answers the executable path and the config folder from its fields when
// set; everything else goes to SystemFileSystem.
class FileSystemWithOverrides : public SystemFileSystem {
 public:
  FileSystemWithOverrides(std::optional<Path> exe_path, std::optional<Path> config_dir)
      : exe_path_(std::move(exe_path)), config_dir_(std::move(config_dir)) {}

  std::expected<Path, FsError> current_exe() const override;
  std::expected<Path, FsError> config_dir() const override;
  std::unique_ptr<FileSystem> with_exe_path(Path exe) const override;

  const std::optional<Path>& exe_path() const { return exe_path_; }
  const std::optional<Path>& config_dir_override() const { return config_dir_; }

 private:
  std::optional<Path> exe_path_;
  std::optional<Path> config_dir_;
};

}  // namespace mock_fs

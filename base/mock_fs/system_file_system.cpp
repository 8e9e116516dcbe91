/*
 * Implements the file-system facade on the real platform: each operation calls a platform routine
 * and lifts a std::error_code failure into FsError. Writes either go through atomic_write under
 * the atomic-writes gate, or stream into an existing file in chunks followed by a sync and a
 * close. FileSystemWithOverrides reuses the rest but answers current_exe and config_dir from fixed
 * values when they are set. with_exe_path on either class returns such an override object.
 */
#include <algorithm>

#include "base/mock_fs/atomic_write.h"
#include "base/mock_fs/file_system.h"
#include "base/mock_fs/folders.h"
#include "base/platform/files.h"
#include "base/platform/process_info.h"
#include "base/text/utf8.h"

namespace mock_fs {
namespace {

namespace fs = std::filesystem;

// Lifts a platform result into the facade's error type; the void branch is compiled separately
// because there is no value to move out.
template <typename T>
std::expected<T, FsError> io(std::expected<T, std::error_code> result) {
  if (!result) return std::unexpected(FsError::from_io(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Size of each write_all call on the plain path; 20000 bytes are written as 8192, 8192 and 3616.
constexpr size_t kPlainWriteChunk = 8 * 1024;

}  // namespace

std::expected<Path, FsError> SystemFileSystem::current_exe() const {
  return io(platform::current_executable_path());
}

std::expected<void, FsError> SystemFileSystem::copy(const Path& from, const Path& to) const {
  return io(platform::copy_file_replacing(from, to));
}

std::expected<void, FsError> SystemFileSystem::rename(const Path& from, const Path& to) const {
  return io(platform::rename_write_through(from, to, false));
}

// Returns the raw error_code rather than an FsError, and closes the new file at once without
// writing to it.
std::expected<void, std::error_code> SystemFileSystem::create_new(const Path& path) const {
  auto file = platform::File::open(path, platform::OpenMode::CreateNew);
  if (!file) return std::unexpected(file.error());
  return file->close();
}

std::expected<std::string, FsError> SystemFileSystem::read(const Path& path) const {
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return std::unexpected(FsError::from_io(file.error()));
  return io(file->read_all());
}

std::expected<void, FsError> SystemFileSystem::write(const Path& path, std::string_view bytes,
                                                     bool atomic) const {
  // Atomic writes pass true as the last argument of atomic_write; write_new takes the same route
  // with false.
  if (atomic) return atomic_write(atomic_writes_gate(), path, bytes, true);
  // The plain path opens with WriteExisting, so the file must already exist.
  auto file = platform::File::open(path, platform::OpenMode::WriteExisting);
  if (!file) return std::unexpected(FsError::from_io(file.error()));
  for (size_t at = 0; at < bytes.size(); at += kPlainWriteChunk) {
    auto piece = bytes.substr(at, kPlainWriteChunk);
    auto written = file->write_all(std::as_bytes(std::span(piece.data(), piece.size())));
    // A failing chunk returns at once, leaving the chunks before it written.
    if (!written) return std::unexpected(FsError::from_io(written.error()));
  }
  // Close runs only after the sync succeeds, so success is never reported for unsynced data.
  if (auto synced = file->sync(); !synced) return std::unexpected(FsError::from_io(synced.error()));
  return io(file->close());
}

std::expected<void, FsError> SystemFileSystem::write_new(const Path& path,
                                                         std::string_view bytes) const {
  return atomic_write(atomic_writes_gate(), path, bytes, false);
}

std::expected<TimePoint, FsError> SystemFileSystem::modified(const Path& path) const {
  // The time is read through an opened handle, so a missing or unreadable file fails with the open
  // error.
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return std::unexpected(FsError::from_io(file.error()));
  return io(file->modification_time());
}

std::expected<Path, FsError> SystemFileSystem::config_dir() const {
  return cached_config_dir();
}

std::expected<Path, FsError> SystemFileSystem::data_dir() const {
  return cached_data_dir();
}

std::string SystemFileSystem::app_dir_name() const {
  return std::string(kAppDirName);
}

std::expected<void, FsError> SystemFileSystem::remove_file(const Path& path) const {
  return io(platform::remove_file(path));
}

std::expected<void, FsError> SystemFileSystem::remove_file_if_exists(const Path& path) const {
  auto removed = platform::remove_file(path);
  // Not-found counts as success, so removing an absent file is no error; any other failure is
  // reported.
  if (!removed && !platform::is_not_found(removed.error())) {
    return std::unexpected(FsError::from_io(removed.error()));
  }
  return {};
}

std::expected<std::string, FsError> SystemFileSystem::read_to_string(const Path& path) const {
  auto bytes = read(path);
  if (!bytes) return bytes;
  // A failing check moves the read bytes into the error along with the position of the first bad
  // sequence.
  if (auto bad = text::validate_utf8(*bytes)) {
    return std::unexpected(FsError::invalid_utf8(std::move(*bytes), *bad));
  }
  return bytes;
}

std::unique_ptr<FileSystem> SystemFileSystem::with_exe_path(Path exe) const {
  // The plain system object has no config override, so the new object answers config_dir from the
  // system.
  return std::make_unique<FileSystemWithOverrides>(std::move(exe), std::nullopt);
}

std::expected<void, FsError> SystemFileSystem::create_dir_all(const Path& path) const {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, and an already
  // existing directory leaves ec clear.
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(FsError::from_io(ec));
  return {};
}

std::expected<Path, FsError> FileSystemWithOverrides::current_exe() const {
  // A set override is returned without touching the platform; otherwise the system answer is used.
  if (exe_path_) return *exe_path_;
  return SystemFileSystem::current_exe();
}

std::expected<Path, FsError> FileSystemWithOverrides::config_dir() const {
  if (config_dir_) return *config_dir_;
  return SystemFileSystem::config_dir();
}

std::unique_ptr<FileSystem> FileSystemWithOverrides::with_exe_path(Path exe) const {
  // Keeps this object's config override and replaces only the executable path.
  return std::make_unique<FileSystemWithOverrides>(std::move(exe), config_dir_);
}

}  // namespace mock_fs

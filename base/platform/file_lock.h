#pragma once
// Exclusive whole-file locks. The lock belongs to the open file: two opens of
// one file conflict even inside one process, closing releases the lock, and
// the close-on-exec descriptor never reaches a child process.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/platform/files.h"

namespace platform {

enum class FileLockErrorKind {
  // Another open file (in this or another process) holds the lock.
  HeldByAnother,
  // The lock file could not be opened or created.
  Open,
  // Taking the lock failed for another reason.
  Lock,
  // Releasing the lock failed.
  Unlock,
};

struct FileLockError {
  FileLockErrorKind kind;
  std::error_code code;

  // A text of its own for each kind, then ": " and os_error_text of the code.
  std::string message() const;
};

// A lock file opened for writing (created when missing, never truncated).
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Closing releases a lock still held.
  ~LockFile();

  // The lock file opens as File::open opens a file: anything that is not a
  // regular file fails with Open, without waiting.
  static std::expected<LockFile, FileLockError> open(const std::filesystem::path& path);
  // For probing another process's lock: an existing file opened for reading
  // only, never created.
  static std::expected<LockFile, FileLockError> open_existing(const std::filesystem::path& path);
  // An existing folder, locked as a whole: a lock beside the files in it that
  // needs no file of its own.
  static std::expected<LockFile, FileLockError> open_folder(const std::filesystem::path& path);

  // Takes the exclusive lock. With `fail_immediately`, a lock held elsewhere
  // fails at once with HeldByAnother; otherwise the call waits for it.
  std::expected<void, FileLockError> lock_exclusive(bool fail_immediately);
  // Takes the exclusive lock, waiting for a holder elsewhere at most `wait`
  // (the system has no timed wait, so it tries again every few
  // milliseconds); still held then, it fails with HeldByAnother.
  std::expected<void, FileLockError> lock_exclusive_within(std::chrono::milliseconds wait);
  std::expected<void, FileLockError> unlock();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  static std::expected<LockFile, FileLockError> from_file(
      std::expected<File, std::error_code> file);
  int fd_ = -1;
};

// The same exclusive lock on an open file, for files that are also written.
std::expected<void, FileLockError> lock_exclusive(File& file, bool fail_immediately);
std::expected<void, FileLockError> unlock(File& file);

}  // namespace platform

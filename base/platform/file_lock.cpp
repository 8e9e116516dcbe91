/*
 * Takes and releases exclusive flock locks on descriptors. LockFile owns its descriptor: it gets
 * one either from File::open, whose fd it takes over, or from a direct open of a folder. The free
 * functions lock a File's descriptor without owning it. Every lock and unlock goes through lock_fd
 * or unlock_fd, which retry on EINTR and turn errno into a FileLockError. The timed wait is built
 * from repeated non-blocking attempts.
 */
#include "base/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/platform/os_error.h"

namespace platform {
namespace {

// With LOCK_NB, flock reports a held lock as EWOULDBLOCK instead of waiting. EINTR (a signal
// arriving during a blocking wait) loops back, so callers see only success or a real failure.
std::expected<void, FileLockError> lock_fd(int fd, bool fail_immediately) {
  int operation = LOCK_EX | (fail_immediately ? LOCK_NB : 0);
  for (;;) {
    if (::flock(fd, operation) == 0) return {};
    if (errno == EINTR) continue;
    std::error_code code(errno, std::system_category());
    // EWOULDBLOCK can come only from a LOCK_NB attempt, so a blocking call never yields
    // HeldByAnother. Any other errno, such as EBADF for the -1 left in a moved-from LockFile,
    // becomes Lock.
    auto kind = errno == EWOULDBLOCK ? FileLockErrorKind::HeldByAnother : FileLockErrorKind::Lock;
    return std::unexpected(FileLockError{kind, code});
  }
}

std::expected<void, FileLockError> unlock_fd(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_UN) == 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(
        FileLockError{FileLockErrorKind::Unlock, {errno, std::system_category()}});
  }
}

// Every descriptor opened here gets O_CLOEXEC. The 0666 mode matters only when flags include
// O_CREAT, and the folder open passes no O_CREAT.
std::expected<int, FileLockError> open_fd(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(FileLockError{FileLockErrorKind::Open, {errno, std::system_category()}});
  }
  return fd;
}

}  // namespace

// An Open error may carry a platform.file code from File::open rather than an errno, so the text
// after ": " depends on the code's category.
std::string FileLockError::message() const {
  std::string head;
  switch (kind) {
    case FileLockErrorKind::HeldByAnother: head = "the lock is held by another process"; break;
    case FileLockErrorKind::Open: head = "could not open the lock file"; break;
    case FileLockErrorKind::Lock: head = "could not take the lock"; break;
    case FileLockErrorKind::Unlock: head = "could not release the lock"; break;
  }
  return head + ": " + os_error_text(code);
}

// Leaving -1 in the source means its destructor closes nothing and the lock stays with this
// object.
LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

// Closing the current descriptor also drops any lock it held. The self-move check keeps the object
// from closing the descriptor it is about to keep.
LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

// WriteShared opens write-only with O_CREAT and without O_TRUNC, so an existing lock file keeps
// its contents.
std::expected<LockFile, FileLockError> LockFile::open(const std::filesystem::path& path) {
  return from_file(File::open(path, OpenMode::WriteShared));
}

// Read has no O_CREAT, so a missing file fails with Open. flock works the same on a read-only
// descriptor.
std::expected<LockFile, FileLockError> LockFile::open_existing(const std::filesystem::path& path) {
  return from_file(File::open(path, OpenMode::Read));
}

// Setting the File's fd_ to -1 means the File closes nothing when the parameter is destroyed. The
// LockFile alone then closes the descriptor. An open failure keeps File's error code unchanged.
std::expected<LockFile, FileLockError> LockFile::from_file(
    std::expected<File, std::error_code> file) {
  if (!file) return std::unexpected(FileLockError{FileLockErrorKind::Open, file.error()});
  return LockFile(std::exchange(file->fd_, -1));
}

// The open skips File::open, which refuses folders. O_DIRECTORY makes a non-folder path fail here
// with ENOTDIR, reported as Open.
std::expected<LockFile, FileLockError> LockFile::open_folder(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return LockFile(*fd);
}

std::expected<void, FileLockError> LockFile::lock_exclusive(bool fail_immediately) {
  return lock_fd(fd_, fail_immediately);
}

// Each try is non-blocking, and only HeldByAnother is retried. For example, with wait 300ms and a
// holder that never lets go, it tries at 0, 5, 10... ms until now passes the deadline, then
// returns the last HeldByAnother. With wait 0 it makes exactly one try. The sleep is capped at the
// time left, so the last sleep ends at the deadline.
std::expected<void, FileLockError> LockFile::lock_exclusive_within(std::chrono::milliseconds wait) {
  constexpr std::chrono::milliseconds kRetry(5);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto locked = lock_fd(fd_, true);
    if (locked || locked.error().kind != FileLockErrorKind::HeldByAnother) return locked;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return locked;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now));
  }
}

std::expected<void, FileLockError> LockFile::unlock() {
  return unlock_fd(fd_);
}

// The lock lives on the File's own descriptor, so closing that File releases it just as unlock
// does.
std::expected<void, FileLockError> lock_exclusive(File& file, bool fail_immediately) {
  return lock_fd(file.native_handle(), fail_immediately);
}

std::expected<void, FileLockError> unlock(File& file) {
  return unlock_fd(file.native_handle());
}

}  // namespace platform

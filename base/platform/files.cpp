/*
 * Thin wrappers over POSIX file calls that report errors as std::error_code. File owns one
 * descriptor: it closes it on destruction and hands it on when moved. File::open accepts only
 * regular files and reports other kinds through the platform.file category. The free helpers cover
 * durable renames, which sync the affected folders, copying with the mode kept, and classifying
 * error codes. Every open adds O_CLOEXEC and retries on EINTR.
 */
#include "base/platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Codes for cases errno has no value for. Each message names the kind of non-regular file found.
class FileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.file"; }
  std::string message(int code) const override {
    switch (static_cast<FileErrc>(code)) {
      case FileErrc::write_zero: return "failed to write whole buffer";
      case FileErrc::is_fifo: return "is a FIFO, not a regular file";
      case FileErrc::is_socket: return "is a socket, not a regular file";
      case FileErrc::is_character_device: return "is a character device, not a regular file";
      case FileErrc::is_block_device: return "is a block device, not a regular file";
      case FileErrc::is_other_kind: return "is not a regular file";
    }
    return "unknown file error";
  }
};

// What a path that is not a regular file gives when it is opened as one.
std::error_code not_a_regular_file(mode_t mode) {
  // A folder reports the system's EISDIR rather than a category code, so is_not_a_regular_file
  // checks it separately.
  if (S_ISDIR(mode)) return {EISDIR, std::system_category()};
  if (S_ISFIFO(mode)) return FileErrc::is_fifo;
  if (S_ISSOCK(mode)) return FileErrc::is_socket;
  if (S_ISCHR(mode)) return FileErrc::is_character_device;
  if (S_ISBLK(mode)) return FileErrc::is_block_device;
  return FileErrc::is_other_kind;
}

// WriteExisting truncates but never creates. WriteShared creates but never truncates, which is
// what keeps lock files' contents.
int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Read: return O_RDONLY;
    case OpenMode::WriteExisting: return O_WRONLY | O_TRUNC;
    case OpenMode::CreateTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::CreateNew: return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
    case OpenMode::WriteShared: return O_WRONLY | O_CREAT;
  }
  return O_RDONLY;
}

std::expected<int, std::error_code> open_descriptor(const std::filesystem::path& path, int flags,
                                                    unsigned permissions) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

// A socket, or a FIFO opened for writing without a reader, fails inside the
// open with ENXIO before there is a descriptor to look at: the path says what
// it is. ENXIO stays when the path no longer shows such a thing.
std::error_code refusal_at(const std::filesystem::path& path, std::error_code ec) {
  struct stat st {};
  // ENXIO is replaced only when stat succeeds and shows a non-regular file. A failed stat or a
  // regular file keeps the original code.
  if (ec != std::errc::no_such_device_or_address || ::stat(path.c_str(), &st) != 0 ||
      S_ISREG(st.st_mode)) {
    return ec;
  }
  return not_a_regular_file(st.st_mode);
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // A bare file name has an empty parent, and "." stands in so the folder can still be opened and
  // synced.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

const std::error_category& file_category() {
  static const FileCategory category;
  // A single function-local instance, because std::error_category compares by address.
  return category;
}

// Lets a FileErrc convert to std::error_code in this category, as in not_a_regular_file's returns.
std::error_code make_error_code(FileErrc e) {
  return {static_cast<int>(e), file_category()};
}

File::File(File&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

// Closing the old descriptor first is required, or it would leak once fd_ is overwritten. The
// self-check keeps a self-move from closing its own descriptor.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<File, std::error_code> File::open(const std::filesystem::path& path, OpenMode mode,
                                                unsigned permissions) {
  // Without O_NONBLOCK, opening a FIFO waits for its other end with no bound.
  auto fd = open_descriptor(path, open_flags(mode) | O_NONBLOCK, permissions);
  // An open that fails before a descriptor exists is examined by path, so a socket or FIFO can
  // still be named.
  if (!fd) return std::unexpected(refusal_at(path, fd.error()));
  // Owning the descriptor from here on means every early return below closes it.
  File file(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::unexpected(last_error());
  // The check uses fstat on the opened descriptor, so it sees what was actually opened even if the
  // path changed meanwhile.
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(st.st_mode));
  // O_NONBLOCK is cleared again once the file is known to be regular, so the descriptor behaves as
  // one opened without it.
  const int status = ::fcntl(*fd, F_GETFL);
  if (status < 0 || ::fcntl(*fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return file;
}

std::expected<File, std::error_code> File::open_user_path(const std::filesystem::path& path,
                                                          OpenMode mode, unsigned permissions) {
  // No O_NONBLOCK and no regular-file check: FIFOs, devices and sockets that open are accepted,
  // and only folders are refused.
  auto fd = open_descriptor(path, open_flags(mode), permissions);
  if (!fd) return std::unexpected(fd.error());
  File file(*fd);
  // A folder opens for reading; it is refused as the first read would be.
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  return file;
}

std::expected<std::FILE*, std::error_code> open_read_stream(const std::filesystem::path& path) {
  auto file = File::open(path, OpenMode::Read);
  if (!file) return std::unexpected(file.error());
  // The descriptor is cleared only after fdopen succeeds. On failure the File still closes it.
  std::FILE* stream = ::fdopen(file->fd_, "rb");
  if (stream == nullptr) return std::unexpected(last_error());
  file->fd_ = -1;  // the stream owns the descriptor now
  return stream;
}

std::expected<void, std::error_code> File::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // A short write is not an error. For example, 100 bytes with 60 written leaves a 40-byte span
    // for the next round.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write that reports zero bytes would loop forever, so it becomes write_zero.
    if (n == 0) return std::unexpected(make_error_code(FileErrc::write_zero));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::expected<std::string, std::error_code> File::read_all() {
  std::string data;
  struct stat st {};
  // The size is only a reserve hint, and a failed fstat is ignored. Reading continues until end of
  // file, so a file that grows while being read is read whole.
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::expected<void, std::error_code> File::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> File::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::chrono::system_clock::time_point, std::error_code> File::modification_time()
    const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  // The time is built in nanoseconds, then cast to system_clock's duration, which truncates if
  // that clock is coarser.
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// A second close does nothing. fd_ is cleared before the call, so the destructor never closes the
// same number again.
std::expected<void, std::error_code> File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // The descriptor is gone whatever close says; EINTR must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

// The folder's own descriptor is synced so that entries added or removed in it persist. It is
// closed before any error is returned.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  int rc = ::fsync(fd);
  std::error_code ec = rc != 0 ? last_error() : std::error_code();
  ::close(fd);
  // Some file systems cannot sync a folder; the move itself has happened.
  if (ec && ec != std::errc::invalid_argument) return std::unexpected(ec);
  return {};
}

// With replace, an existing target is overwritten. Without it, renameat2 fails with EEXIST when
// the target exists. After the move, the target's folder is synced, then the source's if it is a
// different one.
std::expected<void, std::error_code> rename_write_through(const std::filesystem::path& from,
                                                          const std::filesystem::path& to,
                                                          bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Only EINVAL and ENOSYS mean the flag itself is unsupported. Any other failure, EEXIST
    // included, is returned.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // File systems without RENAME_NOREPLACE: a hard link also refuses an
    // existing target, and then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    if (::unlink(from.c_str()) != 0) return std::unexpected(last_error());
  }
  auto synced = sync_folder(folder_of(to));
  if (!synced) return synced;
  auto from_folder = folder_of(from);
  // Names that differ only in spelling still compare unequal here, so the same folder could be
  // synced twice.
  if (from_folder != folder_of(to)) return sync_folder(from_folder);
  return {};
}

std::expected<void, std::error_code> copy_file_replacing(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
  // The source must be a regular file. Its mode is read from the open descriptor so it matches the
  // data copied.
  auto source = File::open(from, OpenMode::Read);
  if (!source) return std::unexpected(source.error());
  struct stat st {};
  if (::fstat(source->native_handle(), &st) != 0) return std::unexpected(last_error());
  auto target = File::open(to, OpenMode::CreateTruncate);
  if (!target) return std::unexpected(target.error());
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(source->native_handle(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    auto written = target->write_all(std::as_bytes(std::span(buffer, static_cast<size_t>(n))));
    if (!written) return written;
  }
  // Only the permission, setuid, setgid and sticky bits are copied, after the data, onto the
  // truncated target.
  if (::fchmod(target->native_handle(), st.st_mode & 07777) != 0) {
    return std::unexpected(last_error());
  }
  // A failure to close is the last error a copy can report.
  return target->close();
}

std::expected<void, std::error_code> create_folder(const std::filesystem::path& folder,
                                                   unsigned permissions) {
  if (::mkdir(folder.c_str(), static_cast<mode_t>(permissions)) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// ENOTDIR counts as not found: a path running through a regular file has no such entry.
bool is_not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// A platform.file code counts when its value lies anywhere from is_fifo to is_other_kind. A system
// code counts for EISDIR, and for the ENXIO that refusal_at leaves when the path no longer shows
// what failed.
bool is_not_a_regular_file(const std::error_code& ec) {
  if (ec.category() == file_category()) {
    return ec.value() >= static_cast<int>(FileErrc::is_fifo) &&
           ec.value() <= static_cast<int>(FileErrc::is_other_kind);
  }
  return ec == std::errc::is_a_directory || ec == std::errc::no_such_device_or_address;
}

}  // namespace platform

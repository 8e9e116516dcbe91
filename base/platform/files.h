#pragma once
// Files on disk: an owned close-on-exec file, flushing to disk, write-through
// rename and a replacing copy. Failures are std::error_code values.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace platform {

// Failures of our own that have no errno.
enum class FileErrc {
  // A write made no progress.
  write_zero = 1,
  // What File::open found where it wants a regular file; their texts name it
  // ("is a FIFO, not a regular file"). A folder is EISDIR, as the system says.
  is_fifo,
  is_socket,
  is_character_device,
  is_block_device,
  is_other_kind,
};
const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

enum class OpenMode {
  Read,            // existing file, reading
  WriteExisting,   // existing file, writing, truncated
  CreateTruncate,  // created when missing, writing, truncated
  CreateNew,       // must not exist yet, writing
  Append,          // created when missing, writing at the end
  WriteShared,     // created when missing, writing, never truncated (lock files)
};

class LockFile;

// An open file; the descriptor is close-on-exec and closed by the destructor.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The program's own files. Only a regular file is opened, and the open
  // never waits (a FIFO would wait for its other end): a folder is refused
  // with EISDIR, anything else with the FileErrc that names its kind.
  // `permissions` (before the umask) apply to a file that the call creates.
  static std::expected<File, std::error_code> open(const std::filesystem::path& path, OpenMode mode,
                                                   unsigned permissions = 0666);
  // A path that the user named (the settings, certificates, the log): opened
  // as the user means it, so the open waits as the system waits (a FIFO for
  // its other end) and takes any kind but a folder (EISDIR).
  static std::expected<File, std::error_code> open_user_path(const std::filesystem::path& path,
                                                             OpenMode mode,
                                                             unsigned permissions = 0666);

  bool is_open() const { return fd_ >= 0; }
  // Writes every byte, retrying interrupted writes; a write that makes no
  // progress fails with FileErrc::write_zero.
  std::expected<void, std::error_code> write_all(std::span<const std::byte> bytes);
  std::expected<std::string, std::error_code> read_all();
  // Moves the file position back to the first byte.
  std::expected<void, std::error_code> rewind();
  // Flushes the file's data and metadata to disk (fsync).
  std::expected<void, std::error_code> sync();
  std::expected<std::chrono::system_clock::time_point, std::error_code> modification_time() const;
  std::expected<void, std::error_code> close();
  // For the other files of this folder (locks); -1 when closed.
  int native_handle() const { return fd_; }

 private:
  friend class LockFile;
  friend std::expected<std::FILE*, std::error_code> open_read_stream(
      const std::filesystem::path& path);

  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A regular file opened for reading as a C stream, for readers that want its
// buffering; refused as File::open refuses. The caller closes it (fclose).
std::expected<std::FILE*, std::error_code> open_read_stream(const std::filesystem::path& path);

// Moves a file and flushes the move to disk before returning. Without
// `replace`, an existing target makes the move fail (EEXIST) and stays.
std::expected<void, std::error_code> rename_write_through(const std::filesystem::path& from,
                                                          const std::filesystem::path& to,
                                                          bool replace);
// Copies a file's content and mode, replacing an existing target.
std::expected<void, std::error_code> copy_file_replacing(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);
// Flushes a folder's entries to disk.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);
// Creates one folder; an existing one fails with EEXIST. `permissions` are
// before the umask.
std::expected<void, std::error_code> create_folder(const std::filesystem::path& folder,
                                                   unsigned permissions = 0777);
// Deletes a file (never a folder).
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);
// True for the errors that mean "no such file or folder".
bool is_not_found(const std::error_code& ec);
// True for the errors with which File::open refuses what is not a regular file.
bool is_not_a_regular_file(const std::error_code& ec);

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::FileErrc> : std::true_type {};

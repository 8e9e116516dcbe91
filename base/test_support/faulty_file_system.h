#pragma once
// A file-system facade that fails on purpose: the Nth write, rename or sync
// fails with a chosen error, or a write stops short. Everything else goes to
// an inner facade (the real disk unless one is given).
//
// Writes are done here, step by step, so that each step can fail where the
// real disk would: an atomic write is a write to a temporary file beside the
// target, a sync of it and a rename over the target; a plain write is a write
// and a sync of the existing file. Errors have the forms of the real facade's.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/mock_fs/file_system.h"

namespace test_support {

enum class FsStep { Write, Rename, Sync };

class FaultyFileSystem final : public mock_fs::FileSystem {
 public:
  // Over the real disk.
  FaultyFileSystem();
  // Over `inner`, which must outlive this one.
  explicit FaultyFileSystem(const mock_fs::FileSystem& inner);

  // The `nth` step of this kind from now on (1 is the next) fails with `error`.
  void fail(FsStep step, int nth, std::error_code error);
  // The `nth` write from now on writes only the first `keep` bytes, then fails
  // with `error`, or, without one, reports success (a torn write).
  void short_write(
      int nth, std::size_t keep,
      std::optional<std::error_code> error = std::make_error_code(std::errc::no_space_on_device));
  // How many steps of this kind have been tried so far.
  int count(FsStep step) const;

  std::expected<mock_fs::Path, mock_fs::FsError> current_exe() const override;
  std::expected<void, mock_fs::FsError> copy(const mock_fs::Path& from,
                                             const mock_fs::Path& to) const override;
  std::expected<void, mock_fs::FsError> rename(const mock_fs::Path& from,
                                               const mock_fs::Path& to) const override;
  std::expected<void, std::error_code> create_new(const mock_fs::Path& path) const override;
  std::expected<std::string, mock_fs::FsError> read(const mock_fs::Path& path) const override;
  std::expected<void, mock_fs::FsError> write(const mock_fs::Path& path, std::string_view bytes,
                                              bool atomic) const override;
  std::expected<void, mock_fs::FsError> write_new(const mock_fs::Path& path,
                                                  std::string_view bytes) const override;
  std::expected<mock_fs::TimePoint, mock_fs::FsError> modified(
      const mock_fs::Path& path) const override;
  std::expected<mock_fs::Path, mock_fs::FsError> config_dir() const override;
  std::expected<mock_fs::Path, mock_fs::FsError> data_dir() const override;
  std::string app_dir_name() const override;
  std::expected<void, mock_fs::FsError> remove_file(const mock_fs::Path& path) const override;
  std::expected<void, mock_fs::FsError> remove_file_if_exists(
      const mock_fs::Path& path) const override;
  std::expected<std::string, mock_fs::FsError> read_to_string(
      const mock_fs::Path& path) const override;
  std::unique_ptr<mock_fs::FileSystem> with_exe_path(mock_fs::Path exe) const override;
  std::expected<void, mock_fs::FsError> create_dir_all(const mock_fs::Path& path) const override;

 private:
  struct Fault {
    FsStep step;
    int at;  // the count at which it strikes
    std::optional<std::error_code> error;
    std::optional<std::size_t> keep;  // a short write
  };
  // Counts one step; the fault that strikes it, if any.
  std::optional<Fault> take(FsStep step) const;
  // Writes `bytes` into the open file at `path` (created or truncated),
  // applying a write fault; then the sync step.
  std::expected<void, std::error_code> write_file(const mock_fs::Path& path, std::string_view bytes,
                                                  bool create, bool* content_failed) const;
  std::expected<void, mock_fs::FsError> atomic_write(const mock_fs::Path& path,
                                                     std::string_view bytes, bool replace) const;

  std::unique_ptr<mock_fs::FileSystem> owned_;
  const mock_fs::FileSystem& inner_;
  mutable std::mutex mutex_;
  mutable int counts_[3] = {0, 0, 0};
  mutable std::vector<Fault> faults_;
};

}  // namespace test_support

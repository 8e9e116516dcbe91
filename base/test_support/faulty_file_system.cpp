/*
 * Wraps a file-system facade so that tests can make chosen write, sync or rename steps fail.
 * fail() and short_write() queue a fault keyed by step kind and an absolute count, worked out from
 * that step's counter when the fault is queued. take() raises the counter on each attempt and
 * removes and returns a fault that matches it. write_file() does the open, write and sync itself
 * so that a fault can strike between them, and atomic_write() adds a temporary file and a rename
 * on top of it; the remaining calls go straight to the inner facade.
 */
#include "base/test_support/faulty_file_system.h"

#include <atomic>
#include <string>

#include "base/mock_fs/atomic_write.h"
#include "base/platform/files.h"

namespace test_support {
namespace {

using mock_fs::AtomicWriteStage;
using mock_fs::FsError;
using mock_fs::Path;

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

// inner_ binds to the owned real facade, which works because owned_ is declared before inner_ and
// so is built first.
FaultyFileSystem::FaultyFileSystem()
    : owned_(std::make_unique<mock_fs::SystemFileSystem>()), inner_(*owned_) {}

FaultyFileSystem::FaultyFileSystem(const mock_fs::FileSystem& inner) : inner_(inner) {}

void FaultyFileSystem::fail(FsStep step, int nth, std::error_code error) {
  std::lock_guard lock(mutex_);
  // The relative nth becomes an absolute count: with 2 writes already counted, fail(Write, 1, e)
  // stores at=3, so the next write is the one that fails.
  faults_.push_back({step, counts_[static_cast<int>(step)] + nth, error, std::nullopt});
}

void FaultyFileSystem::short_write(int nth, std::size_t keep,
                                   std::optional<std::error_code> error) {
  std::lock_guard lock(mutex_);
  // A fault with keep set is a short write; a null error here makes it a torn write that still
  // reports success.
  faults_.push_back({FsStep::Write, counts_[static_cast<int>(FsStep::Write)] + nth, error, keep});
}

int FaultyFileSystem::count(FsStep step) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<int>(step)];
}

std::optional<FaultyFileSystem::Fault> FaultyFileSystem::take(FsStep step) const {
  std::lock_guard lock(mutex_);
  // The counter rises on every attempt, whether or not a fault matches, and only the first queued
  // fault with this count is removed.
  const int now = ++counts_[static_cast<int>(step)];
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->step == step && it->at == now) {
      Fault fault = *it;
      faults_.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

std::expected<void, std::error_code> FaultyFileSystem::write_file(const Path& path,
                                                                  std::string_view bytes,
                                                                  bool create,
                                                                  bool* content_failed) const {
  auto file = platform::File::open(
      path, create ? platform::OpenMode::CreateTruncate : platform::OpenMode::WriteExisting);
  if (!file) return std::unexpected(file.error());
  // The open comes before take(), so a failed open uses up no write count.
  auto fault = take(FsStep::Write);
  // A fault without keep came from fail(), which always sets an error: nothing is written.
  if (fault && !fault->keep) {
    *content_failed = true;
    return std::unexpected(*fault->error);
  }
  // A short write keeps a prefix, e.g. keep=4 on "abcdef" writes "abcd"; substr clamps a keep
  // longer than the text.
  const std::string_view written = fault ? bytes.substr(0, *fault->keep) : bytes;
  if (auto put = file->write_all(as_bytes(written)); !put) {
    *content_failed = true;
    return std::unexpected(put.error());
  }
  // A torn write without an error goes on to the sync and can succeed.
  if (fault && fault->error) {
    *content_failed = true;
    return std::unexpected(*fault->error);
  }
  // A sync fault leaves content_failed false, so atomic_write reports it as a machinery failure
  // rather than a content one.
  if (auto sync_fault = take(FsStep::Sync)) return std::unexpected(*sync_fault->error);
  if (auto synced = file->sync(); !synced) return std::unexpected(synced.error());
  return file->close();
}

std::expected<void, FsError> FaultyFileSystem::atomic_write(const Path& path,
                                                            std::string_view bytes,
                                                            bool replace) const {
  // While the gate refuses atomic writes, the call fails before any file is created.
  auto& gate = mock_fs::atomic_writes_gate();
  auto entered = gate.enter();
  if (!gate.allowed())
    return std::unexpected(FsError::of(mock_fs::FsErrorKind::AtomicWritesNotAllowed));
  // A process-wide counter gives each temporary its own suffix, e.g. target.faulty-tmp7, so
  // concurrent writes never share one.
  static std::atomic<int> serial{0};
  Path temporary = path;
  temporary += ".faulty-tmp" + std::to_string(++serial);
  auto machinery = [](std::error_code code) {
    return FsError::atomic(AtomicWriteStage::Machinery, mock_fs::IoError{code, {}});
  };
  bool content_failed = false;
  std::expected<void, FsError> result;
  if (auto written = write_file(temporary, bytes, true, &content_failed); !written) {
    result = std::unexpected(content_failed ? FsError::atomic(AtomicWriteStage::Content,
                                                              mock_fs::IoError{written.error(), {}})
                                            : machinery(written.error()));
  } else if (auto fault = take(FsStep::Rename)) {
    result = std::unexpected(machinery(*fault->error));
  } else if (auto moved = platform::rename_write_through(temporary, path, replace); !moved) {
    result = std::unexpected(machinery(moved.error()));
  }
  // The temporary is removed on every path; after a successful rename it is already gone, and that
  // error is ignored.
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return result;
}

std::expected<void, FsError> FaultyFileSystem::write(const Path& path, std::string_view bytes,
                                                     bool atomic) const {
  if (atomic) return atomic_write(path, bytes, true);
  bool content_failed = false;
  // A plain write opens the existing file without creating it, and any failure is reported through
  // from_io.
  if (auto written = write_file(path, bytes, false, &content_failed); !written) {
    return std::unexpected(FsError::from_io(written.error()));
  }
  return {};
}

std::expected<void, FsError> FaultyFileSystem::write_new(const Path& path,
                                                         std::string_view bytes) const {
  return atomic_write(path, bytes, false);
}

std::expected<void, FsError> FaultyFileSystem::rename(const Path& from, const Path& to) const {
  // Shares the Rename counter with atomic_write, so both kinds of rename count toward the same
  // nth.
  if (auto fault = take(FsStep::Rename)) return std::unexpected(FsError::from_io(*fault->error));
  return inner_.rename(from, to);
}

// The calls from here on go straight to the inner facade and neither count steps nor meet faults.
std::expected<Path, FsError> FaultyFileSystem::current_exe() const {
  return inner_.current_exe();
}
std::expected<void, FsError> FaultyFileSystem::copy(const Path& from, const Path& to) const {
  return inner_.copy(from, to);
}
std::expected<void, std::error_code> FaultyFileSystem::create_new(const Path& path) const {
  return inner_.create_new(path);
}
std::expected<std::string, FsError> FaultyFileSystem::read(const Path& path) const {
  return inner_.read(path);
}
std::expected<mock_fs::TimePoint, FsError> FaultyFileSystem::modified(const Path& path) const {
  return inner_.modified(path);
}
std::expected<Path, FsError> FaultyFileSystem::config_dir() const {
  return inner_.config_dir();
}
std::expected<Path, FsError> FaultyFileSystem::data_dir() const {
  return inner_.data_dir();
}
std::string FaultyFileSystem::app_dir_name() const {
  return inner_.app_dir_name();
}
std::expected<void, FsError> FaultyFileSystem::remove_file(const Path& path) const {
  return inner_.remove_file(path);
}
std::expected<void, FsError> FaultyFileSystem::remove_file_if_exists(const Path& path) const {
  return inner_.remove_file_if_exists(path);
}
std::expected<std::string, FsError> FaultyFileSystem::read_to_string(const Path& path) const {
  return inner_.read_to_string(path);
}
// The facade returned comes from the inner one, so faults queued here do not apply to it.
std::unique_ptr<mock_fs::FileSystem> FaultyFileSystem::with_exe_path(Path exe) const {
  return inner_.with_exe_path(std::move(exe));
}
std::expected<void, FsError> FaultyFileSystem::create_dir_all(const Path& path) const {
  return inner_.create_dir_all(path);
}

}  // namespace test_support

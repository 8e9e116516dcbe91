/*
 * Replaces or creates a file so readers see either no file or the whole new content. Each write
 * first passes a gate that an exit hook closes, then sweeps stale temporary folders beside the
 * target. It then makes a fresh, randomly named folder there, writes, syncs and closes a temporary
 * file inside it, and renames that file onto the target. The folder is removed afterwards whether
 * the write succeeded or not.
 */
#include "base/mock_fs/atomic_write.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include "base/application/exit_hooks.h"
#include "base/platform/files.h"

namespace mock_fs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint64_t kMaxNameAttempts = 1ull << 31;
constexpr std::string_view kFolderPrefix = ".atomicwrite.";
constexpr std::size_t kSuffixLength = 12;
// A temporary folder this old belongs to a write that was cut short (the
// process was killed): no write of ours takes that long.
constexpr auto kStaleAfter = std::chrono::minutes(1);

std::string random_suffix() {
  // Each thread has its own engine, seeded once, so threads never share generator state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out(kSuffixLength, ' ');
  for (auto& c : out) c = kAlphabet[pick(engine)];
  return out;
}

FsError machinery(std::error_code code, std::string custom = {}) {
  return FsError::atomic(AtomicWriteStage::Machinery, IoError{code, std::move(custom)});
}

// A name that this component gives its temporary folders.
bool is_temporary_folder_name(std::string_view name) {
  // Accepts exactly the prefix followed by 12 alphabet characters, which is 13 + 12 = 25
  // characters in all.
  if (name.size() != kFolderPrefix.size() + kSuffixLength || !name.starts_with(kFolderPrefix)) {
    return false;
  }
  return name.substr(kFolderPrefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

// Removes the temporary folders that writes cut short left in `parent`, so
// that kills at the wrong moment do not pile them up. Best effort: whatever
// fails stays for the next write.
void remove_stale_temporary_folders(const fs::path& parent) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!is_temporary_folder_name(entry.path().filename().native())) continue;
    std::error_code entry_ec;
    // Symlinks and non-folders are left alone even when their names match.
    if (!entry.is_directory(entry_ec) || entry.is_symlink(entry_ec)) continue;
    const auto modified = entry.last_write_time(entry_ec);
    // A folder younger than a minute may belong to a write still in progress, so it is kept; so is
    // one whose time cannot be read.
    if (entry_ec || now - modified < kStaleAfter) continue;
    fs::remove_all(entry.path(), entry_ec);
  }
}

std::expected<fs::path, FsError> make_temporary_folder(const fs::path& parent, FileAccess access) {
  for (uint64_t attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path candidate = parent / (std::string(kFolderPrefix) + random_suffix());
    // OwnerOnly gives mode 0700; otherwise 0777, subject to the process umask.
    auto made = platform::create_folder(candidate, access == FileAccess::OwnerOnly ? 0700 : 0777);
    if (made) return candidate;
    // Only a name collision tries another suffix; any other error ends the write.
    if (made.error() != std::errc::file_exists) return std::unexpected(machinery(made.error()));
  }
  return std::unexpected(machinery(std::make_error_code(std::errc::file_exists),
                                   "too many temporary directories already exist"));
}

std::expected<void, FsError> write_through_temporary(const fs::path& folder, const fs::path& target,
                                                     std::string_view bytes, bool replace,
                                                     FileAccess access) {
  fs::path temporary = folder / "tmpfile.tmp";
  auto file = platform::File::open(temporary, platform::OpenMode::CreateTruncate,
                                   access == FileAccess::OwnerOnly ? 0600 : 0666);
  if (!file) return std::unexpected(machinery(file.error()));
  // A failed content write is reported as stage Content; every other step reports Machinery.
  if (auto written = file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
      !written) {
    return std::unexpected(
        FsError::atomic(AtomicWriteStage::Content, IoError{written.error(), {}}));
  }
  // Syncing before the rename puts the bytes on disk before the target name points at them.
  if (auto synced = file->sync(); !synced) return std::unexpected(machinery(synced.error()));
  if (auto closed = file->close(); !closed) return std::unexpected(machinery(closed.error()));
  if (auto moved = platform::rename_write_through(temporary, target, replace); !moved) {
    return std::unexpected(machinery(moved.error()));
  }
  return {};
}

}  // namespace

void AtomicWritesGate::disallow() {
  std::unique_lock lock(mutex_);
  allowed_ = false;
}

AtomicWritesGate& atomic_writes_gate() {
  // Created once and never destroyed, with the exit hook registered on first use.
  static AtomicWritesGate* gate = [] {
    auto* created = new AtomicWritesGate;
    application::register_exit_hook([] { disallow_atomic_writes(); });
    return created;
  }();
  return *gate;
}

void disallow_atomic_writes() {
  atomic_writes_gate().disallow();
}

std::expected<void, FsError> atomic_write(AtomicWritesGate& gate, const fs::path& target,
                                          std::string_view bytes, bool replace, FileAccess access) {
  // The token from enter is kept until the function returns, and allowed() is checked only after
  // entering.
  auto entered = gate.enter();
  if (!gate.allowed()) return std::unexpected(FsError::of(FsErrorKind::AtomicWritesNotAllowed));

  std::error_code ec;
  fs::path parent = target.parent_path();
  // A bare file name writes in the current folder, because the temporary folder must sit beside
  // the target for the rename.
  if (parent.empty()) parent = ".";
  parent = fs::absolute(parent, ec);
  if (ec) return std::unexpected(machinery(ec));

  remove_stale_temporary_folders(parent);
  auto folder = make_temporary_folder(parent, access);
  if (!folder) return std::unexpected(folder.error());
  auto result = write_through_temporary(*folder, target, bytes, replace, access);
  // Removed on every road; a failure here changes nothing for the caller.
  fs::remove_all(*folder, ec);
  return result;
}

}  // namespace mock_fs

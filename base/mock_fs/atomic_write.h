#pragma once
// Atomic replacement of files the program owns: the content goes to a
// temporary file beside the target, is flushed to disk and moved over the
// target in one step. Once the process has begun to exit, atomic writes are
// refused, and the exit waits for the writes already running.

#include <expected>
#include <filesystem>
#include <shared_mutex>
#include <string_view>

#include "base/mock_fs/fs_error.h"

namespace mock_fs {

// Whether atomic writes are still allowed. Writes hold the read side for
// their whole length; disallowing takes the write side, so it waits for them.
class AtomicWritesGate {
 public:
  std::shared_lock<std::shared_mutex> enter() const { return std::shared_lock(mutex_); }
  // Call with the lock from enter() held.
  bool allowed() const { return allowed_; }
  // Waits for every write in progress, then refuses the later ones for good.
  void disallow();

 private:
  mutable std::shared_mutex mutex_;
  bool allowed_ = true;
};

// The process-wide gate; created by the first atomic write, which registers
// disallow_atomic_writes as an exit hook.
AtomicWritesGate& atomic_writes_gate();
// The exit hook.
void disallow_atomic_writes();

// Who may read the file: everyone the umask lets, or the owner alone (the
// temporary folder 0700 and the file 0600, so that no other user can read a
// secret at any moment of the write).
enum class FileAccess { Shared, OwnerOnly };

// Writes `bytes` to `target` through a temporary file. With `replace` false
// an existing target makes the final move fail.
std::expected<void, FsError> atomic_write(AtomicWritesGate& gate,
                                          const std::filesystem::path& target,
                                          std::string_view bytes, bool replace,
                                          FileAccess access = FileAccess::Shared);

}  // namespace mock_fs

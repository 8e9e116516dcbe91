#pragma once
// The named lock: work that one process at a time may do, tied to an
// exclusive lock on a file. Each lock file has a sibling data file (the name
// with ".data" appended) where the holder leaves a result for others.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include "base/log/log.h"
#include "base/platform/file_lock.h"

namespace locking {

using ErrorKind = platform::FileLockErrorKind;

struct Error {
  // HeldByAnother only when another holder has the lock; opening, locking and
  // unlocking failures of every other kind keep their own kind.
  ErrorKind kind;
  std::error_code code;

  bool held_by_another() const { return kind == ErrorKind::HeldByAnother; }
  std::string message() const { return platform::FileLockError{kind, code}.message(); }
};

// The sibling data file of a lock file: same folder, the whole name + ".data".
std::filesystem::path data_file_path(const std::filesystem::path& path);

// The path in quoted debug form ("\"/a/b\"", with escapes).
std::string quoted(const std::filesystem::path& path);

namespace detail {

// Opens `path`, takes its lock with `lock(file)`, runs the action and lets go.
template <typename Lock, typename Action>
auto with_locked_file(const std::filesystem::path& path, Lock&& lock, Action&& action)
    -> std::expected<std::invoke_result_t<Action, std::filesystem::path>, Error> {
  using Result = std::invoke_result_t<Action, std::filesystem::path>;
  auto file = platform::LockFile::open(path);
  if (!file) return std::unexpected(Error{file.error().kind, file.error().code});
  CV_TRACE("locking", "Trying to lock: {}", quoted(path));
  if (auto locked = lock(*file); !locked) {
    return std::unexpected(Error{locked.error().kind, locked.error().code});
  }
  CV_TRACE("locking", "Lock acquired, performing the inner action");
  if constexpr (std::is_void_v<Result>) {
    std::forward<Action>(action)(data_file_path(path));
    CV_TRACE("locking", "Releasing lock: {}", quoted(path));
    if (auto unlocked = file->unlock(); !unlocked) {
      return std::unexpected(Error{unlocked.error().kind, unlocked.error().code});
    }
    return {};
  } else {
    Result result = std::forward<Action>(action)(data_file_path(path));
    CV_TRACE("locking", "Releasing lock: {}", quoted(path));
    if (auto unlocked = file->unlock(); !unlocked) {
      return std::unexpected(Error{unlocked.error().kind, unlocked.error().code});
    }
    return result;
  }
}

}  // namespace detail

// Locks `path` exclusively (created when missing, never truncated), runs
// `action(data_file_path(path))` while the lock is held, releases the lock and
// returns the action's result. With `fail_immediately`, a lock held elsewhere
// fails at once; otherwise the call waits for it without a time limit.
template <typename Action>
auto with_file_lock(const std::filesystem::path& path, bool fail_immediately, Action&& action) {
  return detail::with_locked_file(
      path, [&](platform::LockFile& file) { return file.lock_exclusive(fail_immediately); },
      std::forward<Action>(action));
}

// As with_file_lock, but a lock held elsewhere is waited for at most `wait`;
// after that the call fails as held by another, without running the action.
template <typename Action>
auto with_file_lock_within(const std::filesystem::path& path, std::chrono::milliseconds wait,
                           Action&& action) {
  return detail::with_locked_file(
      path, [&](platform::LockFile& file) { return file.lock_exclusive_within(wait); },
      std::forward<Action>(action));
}

}  // namespace locking

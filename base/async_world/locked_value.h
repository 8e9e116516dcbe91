#pragma once
// A value that threads replace and read behind a lock. The process-wide ones
// are made on first use and never destroyed, since threads may still read
// them while the process ends:
//   LockedValue<T>& slot() { static auto* s = new LockedValue<T>; return *s; }

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace async_world {

template <class T>
class LockedValue {
 public:
  LockedValue() = default;
  explicit LockedValue(T value) : value_(std::move(value)) {}
  LockedValue(const LockedValue&) = delete;
  LockedValue& operator=(const LockedValue&) = delete;

  // A copy, taken under the lock: what the caller does with it needs no lock.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Calls `read` with the value under the read lock; no reference may leave it.
  template <class F>
  auto read(F&& read) const {
    std::shared_lock lock(mutex_);
    return read(value_);
  }

  // Replaces the value and hands back the old one, to be destroyed outside the lock.
  T exchange(T value) {
    std::unique_lock lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  void set(T value) { (void)exchange(std::move(value)); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace async_world

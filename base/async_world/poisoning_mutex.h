#pragma once
// A value behind a lock that a panic poisons: when a panic unwinds through
// a holder, the value may be half-changed, so every later lock panics too.

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/panic/panic.h"

namespace async_world {

template <class T>
class PoisoningMutex {
 public:
  class Lock {
   public:
    explicit Lock(PoisoningMutex& owner)
        : owner_(owner), guard_(owner.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {
      if (owner_.poisoned_) panic_support::panic(owner_.poisoned_message_);
    }
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_at_start_) owner_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    PoisoningMutex& owner_;
    std::unique_lock<std::mutex> guard_;
    int exceptions_at_start_;
  };

  // `poisoned_message` is the panic of a lock after the poisoning.
  explicit PoisoningMutex(std::string poisoned_message, T value = T{})
      : poisoned_message_(std::move(poisoned_message)), value_(std::move(value)) {}
  PoisoningMutex(const PoisoningMutex&) = delete;
  PoisoningMutex& operator=(const PoisoningMutex&) = delete;

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  const std::string poisoned_message_;
  T value_;
};

}  // namespace async_world

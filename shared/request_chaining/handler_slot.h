#pragma once
// The handler object of one route, created on first use and kept for the
// life of the process behind a lock that serialises the route's calls.

#include <exception>
#include <mutex>

#include "base/panic/panic.h"

namespace request_chaining {

template <class Handler>
class HandlerSlot {
 public:
  // Holds the slot's lock. A panic that unwinds through a Lock poisons the
  // slot: the handler may be half-way through a change, so every later Lock
  // panics too.
  class Lock {
   public:
    explicit Lock(HandlerSlot& slot)
        : slot_(slot), guard_(slot.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {
      if (slot_.poisoned_) panic_support::panic("route handler lock poisoned by an earlier panic");
    }
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_at_start_) slot_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    Handler& operator*() { return slot_.handler_; }
    Handler* operator->() { return &slot_.handler_; }

   private:
    HandlerSlot& slot_;
    std::unique_lock<std::mutex> guard_;
    int exceptions_at_start_;
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  Handler handler_;
};

}  // namespace request_chaining

/*
 * Holds the process's one ProcessSettings object in a mutex-guarded slot and hands events to its
 * handler. Every access locks the slot and panics once a handler has thrown under the lock.
 * Emitting also panics when nothing is stored, and it runs the handler with the lock held.
 */
#include "shared/process_setup/process_settings.h"

#include <mutex>
#include <utility>

#include "base/panic/panic.h"

namespace process_setup {
namespace {

struct Slot {
  std::mutex mutex;
  // Set when a handler failed while holding the lock.
  bool poisoned = false;
  std::shared_ptr<const ProcessSettings> settings;
};

Slot& slot() {
  // Never deleted, so the slot outlives static destruction.
  static auto* s = new Slot;
  return *s;
}

void lock_or_panic(std::unique_lock<std::mutex>& lock) {
  lock.lock();
  if (slot().poisoned) {
    lock.unlock();
    panic_support::panic("process settings lock poisoned");
  }
}

}  // namespace

void set_process_settings(std::shared_ptr<const ProcessSettings> settings) {
  // Declared before the lock, so the replaced object is released after unlocking.
  std::shared_ptr<const ProcessSettings> old;
  std::unique_lock lock(slot().mutex, std::defer_lock);
  lock_or_panic(lock);
  old = std::exchange(slot().settings, std::move(settings));
}

std::shared_ptr<const ProcessSettings> process_settings() {
  std::unique_lock lock(slot().mutex, std::defer_lock);
  lock_or_panic(lock);
  return slot().settings;
}

void emit_process_event(ProcessEvent event) {
  std::unique_lock lock(slot().mutex, std::defer_lock);
  lock_or_panic(lock);
  std::shared_ptr<const ProcessSettings> settings = slot().settings;
  if (!settings) {
    lock.unlock();
    panic_support::panic("process settings were not registered");
  }
  const auto& handler = settings->process_event_handler();
  if (!handler) return;
  try {
    (*handler)(std::move(event));
  } catch (...) {
    slot().poisoned = true;
    throw;
  }
}

}  // namespace process_setup

/*
 * A slot decrements open_ at most once: a move leaves the source null, and release() clears count_
 * after the decrement.
 */
#include "dive/orvel_endpoints/local/connection_count.h"

namespace orvel_endpoints::local {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    count_ = other.count_;
    other.count_ = nullptr;
  }
  return *this;
}

void ConnectionSlot::release() {
  if (count_ != nullptr) count_->open_.fetch_sub(1);
  count_ = nullptr;
}

ConnectionSlot ConnectionCount::try_open(std::uint64_t cap) {
  std::uint64_t current = open_.load();
  // A failed compare reloads current, so the cap is checked against the latest count before each
  // increment.
  do {
    if (current >= cap) return ConnectionSlot();
  } while (!open_.compare_exchange_weak(current, current + 1));
  // opened_ grows only for granted slots, so refused connections are not counted as use.
  opened_.fetch_add(1);
  return ConnectionSlot(this);
}

ConnectionCount& local_connection_count() {
  // Never destroyed: connection threads may still count while the process ends.
  static auto* count = new ConnectionCount;
  return *count;
}

}  // namespace orvel_endpoints::local

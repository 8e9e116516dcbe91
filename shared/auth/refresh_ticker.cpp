/*
 * Computes when the refresh ticker fires, and blocks the refresh thread until then or until close.
 * TickSchedule holds the next due point; IntervalTicker guards it with a mutex and waits on a
 * condition variable that close() signals, so a close wakes a waiting thread at once.
 */
#include "shared/auth/refresh_ticker.h"

#include <limits>

namespace auth::firebase {

TickSchedule::TickSchedule(Clock::time_point created, std::chrono::seconds interval)
    : interval_(interval) {
  using Rep = Clock::duration::rep;
  const auto per_second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
  // Ticks left before the clock's count overflows. A negative interval, or one whose ticks exceed
  // this room, leaves next_ empty, so the ticker never delivers.
  const Rep room = std::numeric_limits<Rep>::max() - created.time_since_epoch().count();
  if (interval.count() < 0 || interval.count() > room / per_second.count()) return;
  next_ = created + interval;
}

TickSchedule::Clock::time_point TickSchedule::deliver(Clock::time_point called) {
  // Callers must check next() first, because next_ is dereferenced here.
  const Clock::time_point delivered = *next_;
  const Clock::time_point from = std::max(delivered, called);
  const auto room = Clock::time_point::max() - from;
  // Past the clock's end the schedule stops instead of overflowing.
  next_ = interval_ <= room ? std::optional(from + interval_) : std::nullopt;
  return delivered;
}

IntervalTicker::IntervalTicker(std::chrono::seconds interval)
    : schedule_(TickSchedule::Clock::now(), interval) {}

bool IntervalTicker::wait() {
  // Taken before waiting, so a receive that came late restarts the schedule from the time it was
  // called.
  const auto called = TickSchedule::Clock::now();
  std::unique_lock lock(mutex_);
  const auto next = schedule_.next();
  if (!next) {
    closed_changed_.wait(lock, [&] { return closed_; });
    return false;
  }
  // wait_until returns the predicate: true means closed, not timed out.
  if (closed_changed_.wait_until(lock, *next, [&] { return closed_; })) return false;
  schedule_.deliver(called);
  return true;
}

void IntervalTicker::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closed_changed_.notify_all();
}

}  // namespace auth::firebase

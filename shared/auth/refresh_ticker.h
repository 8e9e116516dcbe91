#pragma once
// The refresh thread's ticker: deliveries one interval apart while the
// receiver keeps up; a receive that comes late is served at once and the
// schedule restarts one interval after it (missed ticks never come in a
// burst). A first delivery that does not fit the clock never comes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace auth::firebase {

class RefreshTicker {
 public:
  virtual ~RefreshTicker() = default;
  // Waits for the next tick. False once the ticker is closed: the refresh
  // thread then ends (only tests close one).
  virtual bool wait() = 0;
  virtual void close() = 0;
};

// The schedule alone, on any monotonic time line, so that it is shown
// without waiting.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point created, std::chrono::seconds interval);
  // None: the ticker never delivers.
  std::optional<Clock::time_point> next() const { return next_; }
  // A receive called at `called` has been served: the next delivery is one
  // interval after the later of the delivery time and `called`.
  Clock::time_point deliver(Clock::time_point called);

 private:
  std::chrono::seconds interval_;
  std::optional<Clock::time_point> next_;
};

// The real ticker on the steady clock.
class IntervalTicker final : public RefreshTicker {
 public:
  explicit IntervalTicker(std::chrono::seconds interval);
  bool wait() override;
  void close() override;

 private:
  std::mutex mutex_;
  std::condition_variable closed_changed_;
  bool closed_ = false;
  TickSchedule schedule_;
};

}  // namespace auth::firebase

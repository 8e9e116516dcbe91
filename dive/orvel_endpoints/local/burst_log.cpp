/*
 * Reports the first event of a run to the caller and counts the rest for log_count_.
 */
#include "dive/orvel_endpoints/local/burst_log.h"

namespace orvel_endpoints::local {

bool BurstLog::event(Clock::time_point now) {
  if (!running_) {
    running_ = true;
    unlogged_ = 0;
    last_line_ = now;
    return true;
  }
  ++unlogged_;
  // Events at 0, 30 and 90 s with a minute's quiet: the 90 s event logs 2.
  if (now - last_line_ >= quiet_) {
    log_count_(unlogged_);
    unlogged_ = 0;
    last_line_ = now;
  }
  return false;
}

void BurstLog::end() {
  if (running_ && unlogged_ > 0) log_count_(unlogged_);
  running_ = false;
  unlogged_ = 0;
}

}  // namespace orvel_endpoints::local

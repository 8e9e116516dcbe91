#include "shared/log_buffer/log_buffer.h"

#include "base/log/log.h"

namespace log_buffer {

void LogBuffer::log_to_buffer(std::string line) {
  {
    std::lock_guard queue_lock(queue_mutex_);
    queue_.push_back(std::move(line));
  }
  std::unique_lock ring_lock(ring_mutex_, std::try_to_lock);
  if (!ring_lock.owns_lock()) return;
  collect_pending_log_lines();
}

void LogBuffer::collect_pending_log_lines() {
  std::deque<std::string> pending;
  {
    std::lock_guard queue_lock(queue_mutex_);
    pending.swap(queue_);
  }
  // Only the newest `limit_` of the pending lines can survive.
  if (pending.size() > limit_) {
    pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(limit_));
  }
  for (auto& line : pending) {
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    // The newest line stays even when it alone is over the byte limit.
    while (lines_.size() > limit_ || (bytes_ > byte_limit_ && lines_.size() > 1)) {
      bytes_ -= lines_.front().size();
      lines_.pop_front();
    }
  }
}

std::vector<std::string> LogBuffer::get_log_lines() {
  std::lock_guard ring_lock(ring_mutex_);
  collect_pending_log_lines();
  return {lines_.begin(), lines_.end()};
}

std::shared_ptr<LogBuffer> create_log_buffer() {
  return std::make_shared<LogBuffer>();
}

}  // namespace log_buffer

#pragma once
// The last 2000 log lines of the process, kept in memory for GetLogs, and at
// most 8 MiB of them: lines can quote what peers send, and 2000 long lines
// must not hold gigabytes for good. A thread that logs never waits for a
// reader: its line goes into a queue and moves into the ring only when the
// ring's lock is free at that moment.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace log_buffer {

inline constexpr size_t kLogBufferLimit = 2000;
inline constexpr size_t kLogBufferByteLimit = 8 * 1024 * 1024;

class LogBuffer {
 public:
  explicit LogBuffer(size_t limit = kLogBufferLimit, size_t byte_limit = kLogBufferByteLimit)
      : limit_(limit), byte_limit_(byte_limit) {}

  // Queues one finished log line, then moves the queue into the ring unless
  // another thread holds the ring.
  void log_to_buffer(std::string line);
  // A copy of every kept line, oldest first, after collecting the queue.
  std::vector<std::string> get_log_lines();

  // Test support: holds the ring lock as a reader would.
  std::unique_lock<std::mutex> lock_ring_for_tests() { return std::unique_lock(ring_mutex_); }

 private:
  // Call with ring_mutex_ held.
  void collect_pending_log_lines();

  // Queue entry: the unbounded queue of lines not yet in the ring.
  std::mutex queue_mutex_;
  std::deque<std::string> queue_;
  // Ring state.
  std::mutex ring_mutex_;
  std::deque<std::string> lines_;
  // The bytes of the texts in lines_.
  size_t bytes_ = 0;
  const size_t limit_;
  const size_t byte_limit_;
};

std::shared_ptr<LogBuffer> create_log_buffer();

// The logger output that feeds a buffer. The logger hands it records whose
// message is the finished log line.
class LogBufferOutput : public logging::Logger {
 public:
  explicit LogBufferOutput(std::shared_ptr<LogBuffer> buffer) : buffer_(std::move(buffer)) {}
  bool enabled(logging::Level, std::string_view) const override { return true; }
  void log(const logging::Record& record) override {
    buffer_->log_to_buffer(std::string(record.message));
  }
  void flush() override {}

 private:
  std::shared_ptr<LogBuffer> buffer_;
};

}  // namespace log_buffer

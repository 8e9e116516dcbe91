/*
 * A test logger. The constructor installs a Sink that forwards each record to add(), which copies
 * it under the mutex and then wakes waiters on added_. The reading methods take a copy of the
 * records under the lock and filter that copy outside it. wait_for instead checks records_
 * directly while it holds the lock. The destructor turns logging off and then removes the sink.
 */
#include "base/test_support/captured_log.h"

#include <algorithm>
#include <memory>

namespace test_support {
namespace {

std::string line_of(const LogRecord& r) {
  // Level name, target and message are joined by single spaces. has_line compares against exactly
  // this form.
  return std::string(logging::level_name(r.level)) + " " + r.target + " " + r.message;
}

std::size_t count_containing(const std::vector<LogRecord>& records, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
    return r.message.find(text) != std::string::npos;
  }));
}

}  // namespace

// The logging facade owns its logger; this one only forwards to the log that
// made it, which uninstalls it before going away.
class CapturedLog::Sink final : public logging::Logger {
 public:
  explicit Sink(CapturedLog* owner) : owner_(owner) {}
  // Never filters here; the constructor passes its level to set_max_level instead.
  bool enabled(logging::Level, std::string_view) const override { return true; }
  void log(const logging::Record& record) override { owner_->add(record); }
  void flush() override {}

 private:
  CapturedLog* owner_;
};

CapturedLog::CapturedLog(logging::Level level) {
  logging::replace_logger_for_tests(std::make_unique<Sink>(this));
  logging::set_max_level(level);
}

CapturedLog::~CapturedLog() {
  // Logging is turned off before the sink is removed. The sink holds a raw pointer to this object
  // and must not be used after it is gone.
  logging::set_max_level(logging::Level::Off);
  logging::replace_logger_for_tests(nullptr);
}

void CapturedLog::add(const logging::Record& record) {
  {
    std::lock_guard lock(mutex_);
    // The time is taken under the lock, so the times of the records follow their order in
    // records_.
    records_.push_back({record.level, std::string(record.target), std::string(record.message),
                        std::chrono::steady_clock::now()});
  }
  // Notified after the lock is released, so a woken wait_for can take the mutex straight away.
  added_.notify_all();
}

std::vector<LogRecord> CapturedLog::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a caller can go through it while other threads go on logging.
  return records_;
}

std::vector<std::string> CapturedLog::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(line_of(r));
  return out;
}

bool CapturedLog::has_line(std::string_view line) const {
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

std::vector<std::string> CapturedLog::messages(logging::Level level,
                                               std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.level == level && r.target == target) out.push_back(r.message);
  }
  return out;
}

std::vector<LogRecord> CapturedLog::containing(std::string_view text) const {
  std::vector<LogRecord> out;
  for (const auto& r : records()) {
    if (r.message.find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

void CapturedLog::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

bool CapturedLog::wait_for(std::string_view text, std::size_t count,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate recounts the whole list on each wake-up, spurious ones included. Records added
  // before the call count too, so call clear() first to wait only for new ones.
  return added_.wait_for(lock, timeout, [&] { return count_containing(records_, text) >= count; });
}

}  // namespace test_support

#include "dive/orvel_endpoints/local/line_reader.h"

#include <algorithm>
#include <cstring>

#include "base/platform/memory.h"
#include "base/text/utf8.h"

namespace orvel_endpoints::local {
namespace {

// A line buffer up to this size is kept for the connection's next line, and
// is not counted in the budget: ordinary requests are served while long
// lines of other connections use the budget up.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

// The part of a line buffer of `capacity` bytes that the budget counts.
std::size_t budgeted(std::size_t capacity) {
  return capacity > kKeptLineCapacity ? capacity - kKeptLineCapacity : 0;
}

}  // namespace

bool LineBudget::take(std::size_t bytes) {
  std::size_t current = used_.load();
  do {
    if (bytes > limit_ || current > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(current, current + bytes));
  return true;
}

LineReader::~LineReader() {
  free_line();
}

void LineReader::free_line() {
  const bool large = line_.capacity() > kKeptLineCapacity;
  std::string().swap(line_);
  budget_.give(charged_);
  charged_ = 0;
  if (large) platform::return_free_heap_memory();
}

void LineReader::done_with_line() {
  if (line_.capacity() > kKeptLineCapacity) free_line();
}

bool LineReader::grow_line(std::size_t more) {
  const std::size_t needed = line_.size() + more;
  if (needed <= line_.capacity()) return true;
  // Doubling, as the string would, but never past the line limit.
  const std::size_t wanted = std::max(needed, std::min(2 * line_.capacity(), max_line_bytes_));
  if (budgeted(wanted) > charged_ && !budget_.take(budgeted(wanted) - charged_)) return false;
  charged_ = std::max(charged_, budgeted(wanted));
  line_.reserve(wanted);
  // The string may round its buffer up; that is counted too, even past the limit.
  if (budgeted(line_.capacity()) > charged_) {
    budget_.add(budgeted(line_.capacity()) - charged_);
    charged_ = budgeted(line_.capacity());
  }
  return true;
}

std::expected<std::size_t, platform::SocketError> LineReader::receive(bool inside_line) {
  // The time-out is changed only when a line does not arrive whole, which
  // an editor's lines do: they pay no system call for it.
  const bool wanted = inside_line && stall_time_.count() > 0;
  if (wanted != stall_time_set_) {
    (void)platform::set_receive_timeout(socket_,
                                        wanted ? stall_time_ : std::chrono::milliseconds(0));
    stall_time_set_ = wanted;
  }
  return platform::receive_some(socket_, buffer_);
}

LineReader::Outcome LineReader::next() {
  line_.clear();
  bool complete = false;
  for (;;) {
    if (begin_ == end_) {
      auto n = receive(!line_.empty());
      if (!n) {
        if (stall_time_set_ && n.error().timed_out()) {
          free_line();
          return Outcome::Stalled;
        }
        error_ = n.error().debug();
        return Outcome::Failed;
      }
      if (*n == 0) {
        if (line_.empty()) return Outcome::End;
        break;  // the last line, without "\n"
      }
      begin_ = 0;
      end_ = *n;
    }
    const char* start = buffer_.data() + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : end_ - begin_;
    if (line_.size() + take > max_line_bytes_) return Outcome::TooLong;
    if (!grow_line(take)) {
      free_line();
      return Outcome::OverBudget;
    }
    line_.append(start, take);
    begin_ += take + (newline ? 1 : 0);
    if (newline) {
      complete = true;
      break;
    }
  }
  if (!text::is_valid_utf8(line_)) {
    error_ = "InvalidData(\"stream did not contain valid UTF-8\")";
    return Outcome::Failed;
  }
  if (complete && !line_.empty() && line_.back() == '\r') line_.pop_back();
  return Outcome::Line;
}

}  // namespace orvel_endpoints::local

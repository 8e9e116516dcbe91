#pragma once
// Splits what a connection receives into lines, through a read buffer. The
// line buffers of all connections draw on one budget of bytes beyond their
// first 64 KiB, so that many connections that each send a long line cannot
// take unbounded memory together; a large line buffer is given back once its
// line is done. A line that receives nothing for the stall time once it has
// begun is given up, so that half-lines cannot hold connections for ever;
// between lines a connection may wait as long as it likes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/platform/socket.h"

namespace orvel_endpoints::local {

// Bytes held in line buffers by all connections of a server.
class LineBudget {
 public:
  explicit LineBudget(std::size_t limit) : limit_(limit) {}
  // Counts `bytes` more, unless that would pass the limit.
  bool take(std::size_t bytes);
  // Counts `bytes` more whatever the limit.
  void add(std::size_t bytes) { used_.fetch_add(bytes); }
  void give(std::size_t bytes) { used_.fetch_sub(bytes); }
  std::size_t used() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class LineReader {
 public:
  enum class Outcome {
    Line,        // a line, without its "\n" and the "\r" before it
    End,         // the peer ended its side before the first byte of a line
    TooLong,     // the line grew past the limit; the rest was not read
    OverBudget,  // the line would pass the budget of all connections; the rest was not read
    Stalled,     // nothing came for the stall time inside a begun line
    Failed,      // a read error, or a line that is not UTF-8 (see error())
  };

  // A zero `stall_time` lets a begun line wait for ever.
  LineReader(const platform::Socket& socket, std::size_t max_line_bytes, LineBudget& budget,
             std::chrono::milliseconds stall_time = {})
      : socket_(socket),
        max_line_bytes_(max_line_bytes),
        budget_(budget),
        stall_time_(stall_time) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line (see line()). The last line of a connection may lack
  // its "\n".
  Outcome next();
  // The line of the last next() that gave Line.
  std::string_view line() const { return line_; }
  // The line has been answered: a large buffer goes back to the system.
  void done_with_line();

  // Debug text of the last failure.
  const std::string& error() const { return error_; }

 private:
  // Makes room for `more` bytes in the line, within the budget.
  bool grow_line(std::size_t more);
  void free_line();
  // Receives into the empty read buffer; inside a begun line, for at most
  // the stall time.
  std::expected<std::size_t, platform::SocketError> receive(bool inside_line);

  const platform::Socket& socket_;
  std::size_t max_line_bytes_;
  LineBudget& budget_;
  const std::chrono::milliseconds stall_time_;
  // Whether the socket's receive time-out is the stall time now.
  bool stall_time_set_ = false;
  std::string line_;
  // The part of the budget that line_'s buffer holds.
  std::size_t charged_ = 0;
  std::array<char, 8192> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string error_;
};

}  // namespace orvel_endpoints::local

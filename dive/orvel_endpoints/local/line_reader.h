#pragma once
// Splits what a connection receives into lines, through a read buffer.

#include <array>
#include <cstddef>
#include <string>

#include "base/platform/socket.h"

namespace orvel_endpoints::local {

class LineReader {
 public:
  enum class Outcome {
    Line,     // a line, without its "\n" and the "\r" before it
    End,      // the peer ended its side before the first byte of a line
    TooLong,  // the line grew past the limit; the rest was not read
    Failed,   // a read error, or a line that is not UTF-8 (see error())
  };

  LineReader(const platform::Socket& socket, std::size_t max_line_bytes)
      : socket_(socket), max_line_bytes_(max_line_bytes) {}

  // Reads the next line into `line`. The last line of a connection may lack
  // its "\n".
  Outcome next(std::string& line);

  // Debug text of the last failure.
  const std::string& error() const { return error_; }

 private:
  const platform::Socket& socket_;
  std::size_t max_line_bytes_;
  std::array<char, 8192> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string error_;
};

}  // namespace orvel_endpoints::local

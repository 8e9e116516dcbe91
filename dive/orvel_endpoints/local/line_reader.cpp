#include "dive/orvel_endpoints/local/line_reader.h"

#include <cstring>

#include "base/text/utf8.h"

namespace orvel_endpoints::local {

LineReader::Outcome LineReader::next(std::string& line) {
  line.clear();
  bool complete = false;
  for (;;) {
    if (begin_ == end_) {
      auto n = platform::receive_some(socket_, buffer_);
      if (!n) {
        error_ = n.error().debug();
        return Outcome::Failed;
      }
      if (*n == 0) {
        if (line.empty()) return Outcome::End;
        break;  // the last line, without "\n"
      }
      begin_ = 0;
      end_ = *n;
    }
    const char* start = buffer_.data() + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : end_ - begin_;
    line.append(start, take);
    begin_ += take + (newline ? 1 : 0);
    if (line.size() > max_line_bytes_) return Outcome::TooLong;
    if (newline) {
      complete = true;
      break;
    }
  }
  if (!text::is_valid_utf8(line)) {
    error_ = "InvalidData(\"stream did not contain valid UTF-8\")";
    return Outcome::Failed;
  }
  if (complete && !line.empty() && line.back() == '\r') line.pop_back();
  return Outcome::Line;
}

}  // namespace orvel_endpoints::local

/*
 * Formats the envelope's fixed fields straight into the line, then appends the compact body and
 * the closing brace with its newline.
 */
#include "shared/request_chaining/reply.h"

#include <fmt/format.h>

#include "base/json/writer.h"

namespace request_chaining {

std::string reply_line(std::uint32_t version, RequestKind kind, RoutingStatus status,
                       const json::Value& body) {
  std::string line;
  line.reserve(128);
  // Doubled braces are fmt's escape for literal braces.
  fmt::format_to(std::back_inserter(line), R"({{"version":{},"kind":"{}","status":"{}","body":)",
                 version, kind_name(kind), status_name(status));
  line += json::write_compact(body);
  line += "}\n";
  return line;
}

}  // namespace request_chaining

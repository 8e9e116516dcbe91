/*
 * Builds message bodies of the form {"message": text}, pairs them with a status in a RoutingError,
 * and formats the debug text of a RoutingError.
 */
#include "shared/request_chaining/routing_error.h"

#include <fmt/format.h>

#include "base/json/writer.h"

namespace request_chaining {

std::string RoutingError::debug() const {
  // Doubled braces are how fmt writes literal ones.
  return fmt::format("RoutingError {{ status: {}, body: {} }}", status_name(status),
                     json::write_compact(body));
}

json::Value make_message_reply(std::string_view text) {
  json::Value body = json::Value::object();
  body["message"] = std::string(text);
  return body;
}

RoutingError routing_error_with_message(RoutingStatus status, std::string_view text) {
  return RoutingError{status, make_message_reply(text)};
}

}  // namespace request_chaining

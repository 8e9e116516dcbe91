#pragma once
// What a route gives back when it does not succeed, and the statuses that a
// reply line carries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace request_chaining {

enum class RoutingStatus : std::uint8_t {
  Success = 0,
  NoRoute = 1,
  UnknownVersion = 2,
  BadRequest = 3,
  BadRequestBody = 4,
  InternalError = 5,
  SelfHosed = 6,  // spelled so on the wire; nothing here produces it
};

inline constexpr std::array<std::string_view, 7> kRoutingStatusNames = {
    "Success",        "NoRoute",       "UnknownVersion", "BadRequest",
    "BadRequestBody", "InternalError", "SelfHosed",
};

inline std::string_view status_name(RoutingStatus status) {
  return kRoutingStatusNames[static_cast<std::size_t>(status)];
}

struct RoutingError {
  RoutingStatus status = RoutingStatus::InternalError;
  // The message body when there is a text to give, null otherwise.
  json::Value body;

  // RoutingError { status: UnknownVersion, body: {"message":"..."} }
  std::string debug() const;
};

// {"message": text}
json::Value make_message_reply(std::string_view text);
RoutingError routing_error_with_message(RoutingStatus status, std::string_view text);

}  // namespace request_chaining

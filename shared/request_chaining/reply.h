#pragma once

#include <cstdint>
#include <string>

#include "base/json/value.h"
#include "shared/request_chaining/request.h"
#include "shared/request_chaining/routing_error.h"

namespace request_chaining {

// One reply line, "\n" included, with no blank between tokens:
//   {"version":1,"kind":"IsEnabled","status":"Success","body":{...}}
std::string reply_line(std::uint32_t version, RequestKind kind, RoutingStatus status,
                       const json::Value& body);

}  // namespace request_chaining

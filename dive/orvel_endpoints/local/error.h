#pragma once
// The error of the local server module. It has no display text; its debug
// form names the kind and shows the payload, e.g. "PortIsInUse(49152)".

#include <cstdint>
#include <string>

namespace orvel_endpoints {

enum class ErrorKind {
  Orvel,           // the completion engine's error (text)
  UnknownRequest,  // no payload
  Io,              // an I/O error (its debug text)
  Msg,             // free text
  PortIsInUse,     // the port
  Json,            // a JSON error (its debug text)
  RoutingError,    // kind, status and body (as text)
  NoFreePort,      // no payload
};

struct Error {
  ErrorKind kind = ErrorKind::Msg;
  std::string detail;
  std::uint16_t port = 0;

  std::string debug() const;
};

}  // namespace orvel_endpoints

/*
 * Builds the debug text of an Error from its kind: most kinds wrap detail in their name, Msg also
 * quotes it, PortIsInUse shows the port, and UnknownRequest and NoFreePort give the bare name.
 */
#include "dive/orvel_endpoints/local/error.h"

#include <fmt/format.h>

namespace orvel_endpoints {

std::string Error::debug() const {
  switch (kind) {
    case ErrorKind::Orvel: return fmt::format("Orvel({})", detail);
    case ErrorKind::UnknownRequest: return "UnknownRequest";
    case ErrorKind::Io: return fmt::format("Io({})", detail);
    case ErrorKind::Msg: return fmt::format("Msg(\"{}\")", detail);
    case ErrorKind::PortIsInUse: return fmt::format("PortIsInUse({})", port);
    case ErrorKind::Json: return fmt::format("Json({})", detail);
    case ErrorKind::RoutingError: return fmt::format("RoutingError({})", detail);
    case ErrorKind::NoFreePort: return "NoFreePort";
  }
  // Reached only when kind holds a value outside the eight listed.
  return "Unknown";
}

}  // namespace orvel_endpoints

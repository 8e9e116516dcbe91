#pragma once
// Ports for a test's own servers, and a port that refuses connections.
//
// The engine listens on 127.0.0.1 at the first free port of its range, and
// the engines that program tests start come and go there all the time. A
// test's own server stays out of that range, so that a connection meant for
// an engine can never reach it; a test that needs a refused connection holds
// a port bound without listening, where no other process can listen while it
// is held.

#include <cstdint>
#include <expected>

#include "base/platform/socket.h"

namespace test_support {

// The engine's port range (its local server's default first port and count).
inline constexpr std::uint16_t kEngineFirstPort = 49152;
inline constexpr std::uint16_t kEnginePortCount = 1000;

// Whether any of the `count` ports from `first` on lies in the engine's range.
bool overlaps_engine_ports(std::uint32_t first, std::uint32_t count = 1);

// Listens on 127.0.0.1 at a port that the system chooses outside the
// engine's range.
std::expected<platform::Socket, platform::SocketError> listen_outside_engine_ports(int backlog);

// A port on 127.0.0.1, outside the engine's range, bound and never listening:
// a connection to it is refused for as long as the object lives.
class RefusingPort {
 public:
  RefusingPort();
  std::uint16_t port() const { return port_; }

 private:
  platform::Socket socket_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support

#include "base/test_support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/panic/panic.h"

namespace test_support {
namespace {

// Enough draws to leave a range that holds a thirtieth of the system's.
constexpr int kDraws = 100;

// A socket bound to 127.0.0.1 at a port that the system chooses, without
// SO_REUSEADDR, so that no other socket can be bound to that port meanwhile.
std::expected<platform::Socket, platform::SocketError> bind_any_loopback_port() {
  platform::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(platform::SocketError::from_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(platform::SocketError::from_errno(errno));
  }
  return socket;
}

// The first socket that `make` gives whose port lies outside the engine's
// range. Those inside are held until the end, so that each draw gets a port
// not drawn before.
template <typename Make>
std::expected<platform::Socket, platform::SocketError> draw_outside_engine_ports(Make make) {
  std::vector<platform::Socket> inside;
  for (int draw = 0; draw < kDraws; ++draw) {
    auto socket = make();
    if (!socket) return socket;
    auto where = platform::local_endpoint(*socket);
    if (!where) return std::unexpected(where.error());
    if (!overlaps_engine_ports(where->port)) return socket;
    inside.push_back(std::move(*socket));
  }
  return std::unexpected(platform::SocketError::from_errno(EADDRINUSE));
}

}  // namespace

bool overlaps_engine_ports(std::uint32_t first, std::uint32_t count) {
  const std::uint32_t engine_end = std::uint32_t{kEngineFirstPort} + kEnginePortCount;
  return count > 0 && first < engine_end && kEngineFirstPort < first + count;
}

std::expected<platform::Socket, platform::SocketError> listen_outside_engine_ports(int backlog) {
  return draw_outside_engine_ports([backlog] { return platform::listen_loopback(0, backlog); });
}

RefusingPort::RefusingPort() {
  auto socket = draw_outside_engine_ports(bind_any_loopback_port);
  if (!socket) panic_support::panic("RefusingPort: " + socket.error().text());
  socket_ = std::move(*socket);
  port_ = platform::local_endpoint(socket_)->port;
}

}  // namespace test_support

#include "dive/orvel_endpoints/local/server.h"

#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "dive/orvel_endpoints/local/bridge.h"

namespace orvel_endpoints::local {

std::atomic<std::uint64_t>& local_connection_count() {
  static auto* count = new std::atomic<std::uint64_t>(0);
  return *count;
}

std::expected<Listener, Error> listen_on_first_free_port(std::uint16_t first,
                                                         std::uint32_t candidates, int backlog) {
  for (std::uint32_t i = 0; i < candidates; ++i) {
    const std::uint32_t candidate = static_cast<std::uint32_t>(first) + i;
    if (candidate > 65535) break;
    const auto port = static_cast<std::uint16_t>(candidate);
    auto socket = platform::listen_loopback(port, backlog);
    if (socket) return Listener{std::move(*socket), port};
    const platform::SocketError& error = socket.error();
    if (error.address_in_use()) continue;
    CV_ERROR(kServerTarget, "Failed to listen on port {}, {}", port, error.text());
    if (error.permission_denied()) continue;
    return std::unexpected(Error{ErrorKind::Io, error.debug(), 0});
  }
  return std::unexpected(Error{ErrorKind::NoFreePort, {}, 0});
}

std::expected<std::uint16_t, request_chaining::RoutingError> start_local_server(
    StartRequest request, const mock_fs::FileSystem& fs) {
  ServerSetup setup;
  setup.keep_alive = start_keep_alive(request, fs);
  return start_local_server_with(std::move(setup));
}

std::expected<std::uint16_t, request_chaining::RoutingError> start_local_server_with(
    ServerSetup setup) {
  using request_chaining::RoutingStatus;
  auto listener = listen_on_first_free_port(setup.first_port, setup.port_candidates, setup.backlog);
  if (!listener) {
    return std::unexpected(request_chaining::routing_error_with_message(
        RoutingStatus::InternalError, listener.error().debug()));
  }
  if (!setup.routes) setup.routes = local_route_table;
  if (setup.connection_count == nullptr) setup.connection_count = &local_connection_count();
  auto shared_setup = std::make_shared<const ServerSetup>(std::move(setup));
  auto socket = std::make_shared<platform::Socket>(std::move(listener->socket));
  try {
    panic_support::start_named_thread("Local Connections Acceptor", [socket, shared_setup] {
      accept_local_connections(std::move(*socket), shared_setup);
    }).detach();
  } catch (const std::system_error& e) {
    // A port on which nothing accepts would leave the editor waiting: report it.
    return std::unexpected(request_chaining::routing_error_with_message(
        RoutingStatus::InternalError,
        Error{ErrorKind::Msg, std::string("could not start the acceptor thread: ") + e.what(), 0}
            .debug()));
  }
  return listener->port;
}

void accept_local_connections(platform::Socket listener, std::shared_ptr<const ServerSetup> setup) {
  for (;;) {
    auto accepted = platform::accept_connection(listener);
    if (!accepted) {
      CV_ERROR(kServerTarget, "Error accepting connection {}", accepted.error().text());
      if (!accepted.error().transient()) std::this_thread::sleep_for(setup->accept_retry_pause);
      continue;
    }
    const std::string peer = accepted->peer.to_string();
    if (auto nodelay = platform::set_nodelay(accepted->socket); !nodelay) {
      CV_ERROR(kServerTarget, "Failed to set nodelay on incoming connection {} {}", peer,
               nodelay.error().text());
    }
    CV_INFO(kServerTarget, "Got new local client connection {}", peer);
    auto socket = std::make_shared<platform::Socket>(std::move(accepted->socket));
    try {
      panic_support::start_named_thread("Local Connection Handler " + peer, [socket,
                                                                             endpoint =
                                                                                 accepted->peer,
                                                                             setup] {
        handle_local_connection(std::move(*socket), endpoint, setup);
      }).detach();
    } catch (const std::system_error&) {
      // No thread: releasing the socket closes the connection.
    }
  }
}

}  // namespace orvel_endpoints::local

/*
 * Starts the local server and runs the loop that accepts its connections. A port is found by
 * trying candidates in turn; the setup's absent parts are filled in, and the setup is then frozen
 * into one shared const object that the acceptor thread and every handler thread hold. The
 * acceptor never returns: each accepted socket either gets a counted slot and a detached handler
 * thread, or is closed when the connection cap is reached. Accept failures and refusals are logged
 * at their first event, and the burst log's callback later reports how many more followed.
 */
#include "dive/orvel_endpoints/local/server.h"

#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "dive/orvel_endpoints/local/bridge.h"
#include "dive/orvel_endpoints/local/burst_log.h"

namespace orvel_endpoints::local {

std::expected<Listener, Error> listen_on_first_free_port(std::uint16_t first,
                                                         std::uint32_t candidates, int backlog) {
  for (std::uint32_t i = 0; i < candidates; ++i) {
    // The sum is taken in 32 bits so that it cannot wrap: with first 65530 and 10 candidates, the
    // search stops after 65535 instead of going on from port 0.
    const std::uint32_t candidate = static_cast<std::uint32_t>(first) + i;
    if (candidate > 65535) break;
    const auto port = static_cast<std::uint16_t>(candidate);
    auto socket = platform::listen_loopback(port, backlog);
    if (socket) return Listener{std::move(*socket), port};
    const platform::SocketError& error = socket.error();
    // A port already in use is skipped without a log record.
    if (error.address_in_use()) continue;
    CV_ERROR(kServerTarget, "Failed to listen on port {}, {}", port, error.text());
    // A refused port, such as one below 1024 for an unprivileged process, is logged and skipped;
    // any other error ends the search with Io.
    if (error.permission_denied()) continue;
    return std::unexpected(Error{ErrorKind::Io, error.debug(), 0});
  }
  // Also the result when `candidates` is zero.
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
  // Absent parts are filled in here, because the setup cannot change once it is shared as const.
  if (!setup.routes) setup.routes = local_route_table;
  if (setup.connection_count == nullptr) setup.connection_count = &local_connection_count();
  if (!setup.line_budget) {
    setup.line_budget = std::make_shared<LineBudget>(setup.max_buffered_line_bytes);
  }
  if (!setup.stalled_log) {
    setup.stalled_log = std::make_shared<SharedBurstLog>([](std::uint64_t more) {
      CV_WARN(kServerTarget, "Closed {} more local connections stalled inside a request line",
              more);
    });
  }
  auto shared_setup = std::make_shared<const ServerSetup>(std::move(setup));
  // The acceptor's body moves the listener out of this shared socket when the thread runs.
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
  // The port is given only once the acceptor thread has started, so that something accepts on it.
  return listener->port;
}

namespace {

// What a connection thread takes over. The socket is declared after the
// slot, so that it is closed before the count drops.
struct NewConnection {
  ConnectionSlot slot;
  platform::Socket socket;
  platform::Endpoint peer;
};

}  // namespace

void accept_local_connections(platform::Socket listener, std::shared_ptr<const ServerSetup> setup) {
  std::string last_failure;
  // The summary reads `last_failure` by reference, so it names the most recent error of the burst.
  BurstLog failures([&last_failure](std::uint64_t more) {
    CV_ERROR(kServerTarget, "Error accepting connection: {} more failures, the last: {}", more,
             last_failure);
  });
  BurstLog refused([cap = setup->max_connections](std::uint64_t more) {
    CV_WARN(kServerTarget, "Closed {} more local connections past the limit of {}", more, cap);
  });
  for (;;) {
    auto accepted = platform::accept_connection(listener);
    if (!accepted) {
      last_failure = accepted.error().text();
      if (failures.event(BurstLog::Clock::now())) {
        CV_ERROR(kServerTarget, "Error accepting connection {}", last_failure);
      }
      // Transient errors are retried at once; any other waits `accept_retry_pause`, so that a
      // lasting failure such as running out of descriptors does not spin.
      if (!accepted.error().transient()) std::this_thread::sleep_for(setup->accept_retry_pause);
      continue;
    }
    // A success ends the failure burst, which lets its count of further failures be logged.
    failures.end();
    // The peer text is taken before the socket and endpoint are moved into the connection.
    const std::string peer = accepted->peer.to_string();
    // The connection is shared with the handler's lambda; if the thread cannot start, dropping it
    // closes the socket before the slot releases its count.
    auto connection = std::make_shared<NewConnection>(
        NewConnection{setup->connection_count->try_open(setup->max_connections),
                      std::move(accepted->socket), accepted->peer});
    // An uncounted slot means the cap was reached.
    if (!connection->slot.counted()) {
      if (refused.event(BurstLog::Clock::now())) {
        CV_WARN(kServerTarget,
                "Too many local connections ({} open); closing the connection from {}",
                setup->max_connections, peer);
      }
      continue;  // releasing the socket closes the connection
    }
    refused.end();
    // A failure to set nodelay is logged, but the connection is still served.
    if (auto nodelay = platform::set_nodelay(connection->socket); !nodelay) {
      CV_ERROR(kServerTarget, "Failed to set nodelay on incoming connection {} {}", peer,
               nodelay.error().text());
    }
    CV_INFO(kServerTarget, "Got new local client connection {}", peer);
    try {
      panic_support::start_named_thread("Local Connection Handler " + peer, [connection, setup] {
        handle_local_connection(std::move(connection->socket), connection->peer, setup,
                                std::move(connection->slot));
      }).detach();
    } catch (const std::system_error& e) {
      // Releasing the connection closes it and drops its count.
      CV_ERROR(kServerTarget, "Failed to start a thread for local connection {}: {}", peer,
               e.what());
    }
  }
}

}  // namespace orvel_endpoints::local

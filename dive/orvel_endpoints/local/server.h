#pragma once
// The local server: a TCP listener on 127.0.0.1, the thread that accepts its
// connections, and one thread per connection that answers newline-delimited
// JSON requests with one reply line each.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "base/mock_fs/file_system.h"
#include "base/platform/socket.h"
#include "dive/orvel_endpoints/local/burst_log.h"
#include "dive/orvel_endpoints/local/connection_count.h"
#include "dive/orvel_endpoints/local/error.h"
#include "dive/orvel_endpoints/local/keep_alive.h"
#include "dive/orvel_endpoints/local/line_reader.h"
#include "dive/orvel_endpoints/local/start_request.h"
#include "shared/request_chaining/route.h"
#include "shared/request_chaining/routing_error.h"

namespace orvel_endpoints::local {

inline constexpr const char* kServerTarget = "orvel_endpoints::local::server";

// The longest request line, and the largest settings file (a request too).
inline constexpr std::size_t kMaxRequestLineBytes = 16 * 1024 * 1024;

// How a server runs. The defaults are the program's; tests narrow them.
struct ServerSetup {
  // Port search: the first candidate and how many follow it.
  std::uint16_t first_port = 49152;
  std::uint32_t port_candidates = 1000;
  // The system's longest: a burst of connects that overflowed the queue
  // would stall each extra client for a second of SYN retransmission.
  int backlog = platform::max_listen_backlog();
  // A request line longer than this is answered with BadRequest and the
  // connection closed, so that a peer cannot make the line grow without bound.
  std::size_t max_line_bytes = kMaxRequestLineBytes;
  // The line buffers of all connections together hold at most this much; a
  // connection whose line would pass it is answered and closed as an
  // overlong line is.
  std::size_t max_buffered_line_bytes = 64 * 1024 * 1024;
  // Connections open at once; one past it is closed at once. Each costs a
  // thread, so the cap keeps a flood from taking the process's threads and
  // descriptors.
  std::uint64_t max_connections = 256;
  // Pause after a failed accept (out of descriptors, for instance) before
  // the next attempt, so that a lasting failure does not spin.
  std::chrono::milliseconds accept_retry_pause{100};
  // A reply that cannot be sent whole within this time (the peer does not
  // read) ends the connection, so that it stops being counted.
  std::chrono::milliseconds write_timeout{30'000};
  // A connection whose begun request line receives nothing for this long is
  // closed, so that clients that stop halfway through a line cannot hold the
  // places of the connection cap; an editor writes a line at once. Between
  // lines a connection may stay idle for ever. Zero: no limit.
  std::chrono::milliseconds stall_time{5'000};
  // The route table; by default the process's, made on the first request line.
  std::function<const request_chaining::RouteTable&()> routes;
  // The count of connections; by default the process-wide one.
  ConnectionCount* connection_count = nullptr;
  // The budget behind max_buffered_line_bytes; made by the server when absent.
  std::shared_ptr<LineBudget> line_budget;
  // Logs the connections closed for a stalled line, once per burst; made by
  // the server when absent.
  std::shared_ptr<SharedBurstLog> stalled_log;
  // Told once per request line.
  KeepAlive keep_alive;
};

// Starts the program's local server: watchdog client, port search from
// 49152 over 1,000 ports on 127.0.0.1, acceptor thread. Gives the port, or
// InternalError with a message naming the failure.
// `fs` must outlive the server.
std::expected<std::uint16_t, request_chaining::RoutingError> start_local_server(
    StartRequest request, const mock_fs::FileSystem& fs);

// The same with an explicit setup.
std::expected<std::uint16_t, request_chaining::RoutingError> start_local_server_with(
    ServerSetup setup);

struct Listener {
  platform::Socket socket;
  std::uint16_t port = 0;
};

// Listens on the first port of [first, first + candidates) that can be bound
// on 127.0.0.1. Ports in use are skipped silently, ports the system refuses
// are logged and skipped; any other failure ends the search.
std::expected<Listener, Error> listen_on_first_free_port(std::uint16_t first,
                                                         std::uint32_t candidates, int backlog);

// The body of the thread "Local Connections Acceptor"; never returns.
[[noreturn]] void accept_local_connections(platform::Socket listener,
                                           std::shared_ptr<const ServerSetup> setup);

// The body of the thread "Local Connection Handler <peer>": serves one
// connection until the peer closes it, a read or write fails, or a route
// panics. The connection stays counted, by `slot`, until its socket is closed.
void handle_local_connection(platform::Socket socket, const platform::Endpoint& peer,
                             std::shared_ptr<const ServerSetup> setup, ConnectionSlot slot);

// The reply line (with "\n") to one request line.
std::string answer_request_line(std::string_view line, const request_chaining::RouteTable& routes);

}  // namespace orvel_endpoints::local

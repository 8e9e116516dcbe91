#pragma once
// TCP sockets on the loopback interface: the listener of the local server,
// its accepted connections, and the client side used by tools and tests.
// Every descriptor is close-on-exec; sends never raise SIGPIPE; calls
// interrupted by a signal are retried.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct SocketError {
  int code = 0;  // errno
  std::string message;

  bool address_in_use() const;
  bool permission_denied() const;
  // A receive that waited its whole receive time-out for data.
  bool timed_out() const;
  // A failure that says nothing about the next attempt (the peer gave up
  // before its connection was accepted).
  bool transient() const;
  // "Address already in use (os error 98)"
  std::string text() const;
  // SocketError { code: 98, message: "Address already in use" }
  std::string debug() const;

  static SocketError from_errno(int code);
};

// Owns one socket descriptor; closes it when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void close();

 private:
  int fd_ = -1;
};

// An IPv4 address and port, written "127.0.0.1:49152".
struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
  std::string to_string() const;
};

// The longest queue of connections waiting for accept that the system allows.
int max_listen_backlog();

// Binds 127.0.0.1:port and listens. Port 0 lets the system choose.
std::expected<Socket, SocketError> listen_loopback(std::uint16_t port, int backlog);
std::expected<Endpoint, SocketError> local_endpoint(const Socket& socket);

struct Accepted {
  Socket socket;
  Endpoint peer;
};
std::expected<Accepted, SocketError> accept_connection(const Socket& listener);

std::expected<Socket, SocketError> connect_loopback(std::uint16_t port);
// Connects to an IPv4 address given as text ("127.0.0.2").
std::expected<Socket, SocketError> connect_ipv4(const Endpoint& endpoint);

std::expected<void, SocketError> set_nodelay(const Socket& socket);
// A send that cannot make progress for this long fails (0: wait for ever).
std::expected<void, SocketError> set_send_timeout(const Socket& socket,
                                                  std::chrono::milliseconds timeout);
std::expected<void, SocketError> set_receive_timeout(const Socket& socket,
                                                     std::chrono::milliseconds timeout);
// Makes close() reset the connection instead of ending it in order.
std::expected<void, SocketError> set_reset_on_close(const Socket& socket);

// Reads what is there (at least one byte, waiting if needed); 0 means the
// peer has ended its side.
std::expected<std::size_t, SocketError> receive_some(const Socket& socket, std::span<char> buffer);
// Sends all bytes.
std::expected<void, SocketError> send_all(const Socket& socket, std::string_view bytes);
// Sends all bytes before `deadline`; fails with "Connection timed out" (os
// error 110) when they cannot all be handed to the system by then, however
// many sends made some progress before.
std::expected<void, SocketError> send_all_before(const Socket& socket, std::string_view bytes,
                                                 std::chrono::steady_clock::time_point deadline);
// Ends the sending side; the peer reads the end after what was sent.
void shutdown_send(const Socket& socket);

}  // namespace platform

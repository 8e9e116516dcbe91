/*
 * Wraps IPv4 TCP sockets for a loopback server and its clients, turning each errno into a
 * SocketError that carries the number and the system's text. Socket owns one descriptor and closes
 * it on destruction or reassignment. The free functions borrow a Socket by reference, and
 * accept_connection returns a new one for each connection. Blocking calls retry on EINTR, sends
 * pass MSG_NOSIGNAL, and each socket is created with close-on-exec.
 */
#include "base/platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/platform/os_error.h"

namespace platform {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

Endpoint endpoint_of(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return Endpoint{text, ntohs(addr.sin_port)};
}

// Must run right after the failing call, since errno is read here and any call in between could
// change it.
std::unexpected<SocketError> last_error() {
  return std::unexpected(SocketError::from_errno(errno));
}

std::expected<void, SocketError> set_option(const Socket& socket, int level, int name,
                                            const void* value, socklen_t size) {
  if (::setsockopt(socket.fd(), level, name, value, size) != 0) return last_error();
  return {};
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

}  // namespace

bool SocketError::address_in_use() const {
  return code == EADDRINUSE;
}

// A blocking call that used up its SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN or EWOULDBLOCK.
bool SocketError::timed_out() const {
  return code == EAGAIN || code == EWOULDBLOCK;
}

bool SocketError::permission_denied() const {
  return code == EACCES || code == EPERM;
}

bool SocketError::transient() const {
  return code == ECONNABORTED || code == EPROTO || code == EINTR;
}

std::string SocketError::text() const {
  return fmt::format("{} (os error {})", message, code);
}

std::string SocketError::debug() const {
  return fmt::format("SocketError {{ code: {}, message: \"{}\" }}", code, message);
}

SocketError SocketError::from_errno(int code) {
  return SocketError{code, os_error_message(code)};
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// The caller must now close the descriptor; this Socket is left invalid, so its destructor does
// nothing.
int Socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string Endpoint::to_string() const {
  return fmt::format("{}:{}", address, port);
}

int max_listen_backlog() {
  // The kernel silently shortens a longer backlog to this limit.
  int limit = 0;
  std::ifstream file("/proc/sys/net/core/somaxconn");
  // Falls back to SOMAXCONN when the file cannot be opened or read as an integer, or holds zero or
  // less.
  if (file >> limit && limit > 0) return limit;
  return SOMAXCONN;
}

std::expected<Socket, SocketError> listen_loopback(std::uint16_t port, int backlog) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return last_error();
  // Lets a restarted server take a port whose old connections linger in
  // TIME_WAIT; a port with a live listener still fails with "address in use".
  const int on = 1;
  if (auto set = set_option(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); !set) {
    return std::unexpected(set.error());
  }
  const sockaddr_in addr = loopback(port);
  // On each early return the Socket destructor closes the descriptor.
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return last_error();
  }
  // With port 0 the system picks a free port at bind; local_endpoint reads it back.
  if (::listen(socket.fd(), backlog) != 0) return last_error();
  return socket;
}

std::expected<Endpoint, SocketError> local_endpoint(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return last_error();
  }
  return endpoint_of(addr);
}

std::expected<Accepted, SocketError> accept_connection(const Socket& listener) {
  for (;;) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    const int fd =
        ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &size, SOCK_CLOEXEC);
    // Any failure other than EINTR, the transient ones included, goes back to the caller to decide
    // whether to accept again.
    if (fd >= 0) return Accepted{Socket(fd), endpoint_of(addr)};
    if (errno != EINTR) return last_error();
  }
}

namespace {

std::expected<Socket, SocketError> connect_to(const sockaddr_in& addr) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return last_error();
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return last_error();
  }
  return socket;
}

}  // namespace

std::expected<Socket, SocketError> connect_loopback(std::uint16_t port) {
  return connect_to(loopback(port));
}

std::expected<Socket, SocketError> connect_ipv4(const Endpoint& endpoint) {
  // loopback fills in the family and port, and inet_pton then replaces the address. It returns 0
  // without setting errno for text that is not a dotted IPv4 address, so EINVAL is reported
  // instead.
  sockaddr_in addr = loopback(endpoint.port);
  if (::inet_pton(AF_INET, endpoint.address.c_str(), &addr.sin_addr) != 1) {
    return std::unexpected(SocketError::from_errno(EINVAL));
  }
  return connect_to(addr);
}

std::expected<void, SocketError> set_nodelay(const Socket& socket) {
  const int on = 1;
  return set_option(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::expected<void, SocketError> set_send_timeout(const Socket& socket,
                                                  std::chrono::milliseconds timeout) {
  const timeval tv = to_timeval(timeout);
  return set_option(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<void, SocketError> set_receive_timeout(const Socket& socket,
                                                     std::chrono::milliseconds timeout) {
  const timeval tv = to_timeval(timeout);
  return set_option(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::expected<void, SocketError> set_reset_on_close(const Socket& socket) {
  // l_onoff 1 with l_linger 0 makes close drop unsent data and send a reset.
  const linger value{1, 0};
  return set_option(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

std::expected<std::size_t, SocketError> receive_some(const Socket& socket, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<void, SocketError> send_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE, not a SIGPIPE
    // that would end the whole process.
    const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, SocketError> send_all_before(const Socket& socket, std::string_view bytes,
                                                 std::chrono::steady_clock::time_point deadline) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  while (!bytes.empty()) {
    // MSG_DONTWAIT keeps each send from blocking past the deadline, whatever the socket's own send
    // time-out; EAGAIN means the buffer is full, and poll then waits for room.
    const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return std::unexpected(SocketError::from_errno(ETIMEDOUT));
    }
    // Rounded up, so that the wait never ends just before the deadline.
    const auto wait =
        duration_cast<milliseconds>(left + milliseconds(1) - std::chrono::nanoseconds(1));
    pollfd entry{socket.fd(), POLLOUT, 0};
    // The cap of 2^30 ms keeps the count within poll's int. Ready, timed out or interrupted, the
    // loop sends again and checks the deadline afresh.
    if (::poll(&entry, 1, static_cast<int>(std::min<long long>(wait.count(), 1 << 30))) < 0 &&
        errno != EINTR) {
      return last_error();
    }
  }
  return {};
}

// Only the write direction closes, so receive_some keeps reading until the peer ends its side.
void shutdown_send(const Socket& socket) {
  ::shutdown(socket.fd(), SHUT_WR);
}

}  // namespace platform

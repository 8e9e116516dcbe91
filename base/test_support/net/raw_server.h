#pragma once
// A raw TCP server on 127.0.0.1, optionally speaking TLS, whose handler writes
// exactly the bytes a test wants: replies that stall, stop after N bytes,
// trickle slowly or carry malformed headers. One thread per connection; the
// destructor wakes and joins them all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/platform/socket.h"
#include "base/test_support/net/certificates.h"

struct ssl_ctx_st;
struct ssl_st;

namespace test_support {

class RawServer;

class RawConnection {
 public:
  // The request head up to and including the blank line; nothing when the
  // peer closed or the server stops first.
  std::optional<std::string> read_request_head();
  // False when the peer has gone or the server stops.
  bool send(std::string_view bytes);
  // Waits, returning early (false) when the server stops.
  bool pause(std::chrono::milliseconds duration);
  // Keeps the connection open without a word until the server stops.
  void stall();

 private:
  friend class RawServer;
  RawConnection(RawServer& server, platform::Socket socket, ssl_st* ssl);
  ~RawConnection();
  long read_some(char* buffer, std::size_t size);

  RawServer& server_;
  platform::Socket socket_;
  ssl_st* ssl_;
  std::string pending_;
};

class RawServer {
 public:
  using Handler = std::function<void(RawConnection&)>;

  explicit RawServer(Handler handler);
  // TLS with this certificate and its intermediates.
  RawServer(Handler handler, const Certificate& certificate);
  // A proxy for https addresses that is their server too: each connection's
  // CONNECT request is answered 200, then the connection speaks TLS with this
  // certificate (one for the host that the client asked for), and `handler`
  // sees the requests inside. url() is the proxy's address.
  struct AsHttpsProxy {};
  RawServer(Handler handler, const Certificate& certificate, AsHttpsProxy);
  // The CONNECT targets ("host:port") asked for so far, in order.
  std::vector<std::string> connect_targets() const;
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::size_t connections() const { return accepted_.load(); }

  // Handlers for the usual cases; each reads the request head first.
  // Never answers.
  static Handler stall();
  // Sends `reply` whole and closes.
  static Handler reply(std::string reply);
  // Sends the first `count` bytes of `reply`, then closes the connection.
  static Handler drop_after(std::string reply, std::size_t count);
  // Sends `head`, then `body` in pieces of `piece` bytes with `interval` between them.
  static Handler trickle(std::string head, std::string body, std::size_t piece,
                         std::chrono::milliseconds interval);
  // Sends `head`, then pieces of `piece` bytes of 'x' with `interval` between
  // them until the peer goes or the server stops: a body that never ends.
  static Handler endless(std::string head, std::size_t piece, std::chrono::milliseconds interval);

 private:
  friend class RawConnection;
  void start(const Certificate* certificate);
  // The server side of a TLS handshake on `fd`; null when it fails.
  ssl_st* accept_tls(int fd);
  void accept_loop();
  bool stopping() const { return stopping_.load(); }

  Handler handler_;
  ssl_ctx_st* tls_ = nullptr;
  bool behind_connect_ = false;
  std::vector<std::string> connect_targets_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// "HTTP/1.1 200 OK\r\nContent-Length: <n>\r\n" + extra + "\r\n"
std::string http_head(std::size_t content_length, std::string_view extra_headers = "",
                      std::string_view status_line = "HTTP/1.1 200 OK");

// The gzip form of `count` zero bytes: a few KiB that decode to a great deal.
std::string gzip_zeros(std::size_t count);

}  // namespace test_support

/*
 * Serves scripted byte streams over loopback TCP, optionally wrapped in TLS or placed behind a
 * CONNECT handshake. start() sets up the TLS context and a listener, then one acceptor thread
 * gives each accepted socket its own thread, which builds a RawConnection and runs the handler on
 * it. Every blocking step of a connection watches the server's stopping flag: reads poll with a 50
 * ms receive timeout, and pause() and stall() wait on the server's condition variable. The
 * destructor sets the flag, wakes the waiters and the acceptor, and joins every thread before
 * freeing the TLS context.
 */
#include "base/test_support/net/raw_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <zlib.h>

#include <csignal>

#include "base/panic/panic.h"
#include "base/test_support/ports.h"

namespace test_support {
namespace {

// Short, so that blocked reads notice the server stopping.
constexpr std::chrono::milliseconds kPoll(50);

// A TLS library writes without asking for no signal: a write to a client that
// has gone then fails in the calling thread instead of ending the test.
void block_broken_pipe_signal_in_this_thread() {
  // Only the calling thread's mask changes, so each connection thread calls this first, before any
  // TLS write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

RawConnection::RawConnection(RawServer& server, platform::Socket socket, ssl_st* ssl)
    : server_(server), socket_(std::move(socket)), ssl_(ssl) {}

// Owns `ssl_` once it is set, including a session set after a CONNECT. The socket member is
// destroyed after this body, so SSL_shutdown runs while it is still open.
RawConnection::~RawConnection() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
}

// Returns a byte count, or 0 for a closed peer, a hard error or a stopping server. A receive
// timeout (EAGAIN or EWOULDBLOCK, from the 50 ms timeout accept_loop sets) or a TLS want-read or
// want-write only loops back, so the stopping flag is checked again each time.
long RawConnection::read_some(char* buffer, std::size_t size) {
  while (!server_.stopping()) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      if (n > 0) return n;
      const int error = SSL_get_error(ssl_, n);
      // The OpenSSL error queue is per thread; clearing it keeps a stale entry from affecting the
      // next SSL_get_error here.
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      return 0;
    }
    auto n = platform::receive_some(socket_, std::span<char>(buffer, size));
    if (n) return static_cast<long>(*n);
    if (n.error().code == EAGAIN || n.error().code == EWOULDBLOCK) continue;
    return 0;
  }
  return 0;
}

// Returns one head and keeps any bytes after the blank line in `pending_` for the next call.
// Example: pending_ "GET / HTTP/1.1\r\n\r\nX" finds the blank line at 14, returns the first 18
// bytes and leaves "X".
std::optional<std::string> RawConnection::read_request_head() {
  char buffer[4096];
  while (true) {
    if (auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      return head;
    }
    const long n = read_some(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// The stop check happens only on entry, so a send already under way runs until it finishes or
// fails. A partial SSL_write continues with the bytes that are left.
bool RawConnection::send(std::string_view bytes) {
  if (server_.stopping()) return false;
  if (ssl_ != nullptr) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  return platform::send_all(socket_, bytes).has_value();
}

// wait_for returns the predicate's final value, so the negation is true only when the full
// duration passed without a stop.
bool RawConnection::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(server_.mutex_);
  return !server_.stop_.wait_for(lock, duration, [this] { return server_.stopping(); });
}

// The predicate also covers a notification that came before this wait began, and spurious wakeups.
void RawConnection::stall() {
  std::unique_lock lock(server_.mutex_);
  server_.stop_.wait(lock, [this] { return server_.stopping(); });
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  start(nullptr);
}

RawServer::RawServer(Handler handler, const Certificate& certificate)
    : handler_(std::move(handler)) {
  start(&certificate);
}

// behind_connect_ is set in the initializer, before start() launches the acceptor, so every
// connection thread sees it.
RawServer::RawServer(Handler handler, const Certificate& certificate, AsHttpsProxy)
    : handler_(std::move(handler)), behind_connect_(true) {
  start(&certificate);
}

// Returned as a copy under the mutex, since connection threads append to it while a test reads it.
std::vector<std::string> RawServer::connect_targets() const {
  std::lock_guard lock(mutex_);
  return connect_targets_;
}

// Retries on want-read and want-write, which the 50 ms receive timeout produces, so a slow client
// can finish its handshake while a stop still ends the wait. Any other error frees the SSL object
// and gives null.
ssl_st* RawServer::accept_tls(int fd) {
  ssl_st* ssl = SSL_new(tls_);
  SSL_set_fd(ssl, fd);
  int result;
  while ((result = SSL_accept(ssl)) <= 0) {
    const int error = SSL_get_error(ssl, result);
    ERR_clear_error();
    if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || stopping()) {
      SSL_free(ssl);
      return nullptr;
    }
  }
  return ssl;
}

// The certificate, its key and each chain certificate must all load, or the process panics. Once
// `ok` is false, the remaining chain adds are skipped.
void RawServer::start(const Certificate* certificate) {
  if (certificate != nullptr) {
    tls_ = SSL_CTX_new(TLS_server_method());
    bool ok = tls_ != nullptr && SSL_CTX_use_certificate(tls_, certificate->x509()) == 1 &&
              SSL_CTX_use_PrivateKey(tls_, certificate->key()) == 1;
    for (const Certificate& c : certificate->chain()) {
      ok = ok && SSL_CTX_add1_chain_cert(tls_, c.x509()) == 1;
    }
    if (!ok) panic_support::panic("RawServer: TLS setup failed");
  }
  auto listener = listen_outside_engine_ports(64);
  if (!listener) panic_support::panic("RawServer: " + listener.error().text());
  listener_ = std::move(*listener);
  // The port is read back because the system chose it. The acceptor starts last, after every field
  // it uses is set.
  port_ = platform::local_endpoint(listener_)->port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Stopping is set under the mutex so that a thread in pause() or stall() cannot test the predicate
// and then begin waiting between the flag change and notify_all. The acceptor is blocked in
// accept, so a throwaway loopback connection makes it return and see the flag. Only after it is
// joined does threads_ stop growing, so it can then be joined without the lock.
RawServer::~RawServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  // Wakes the acceptor with a connection of our own.
  (void)platform::connect_loopback(port_);
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void RawServer::accept_loop() {
  while (true) {
    auto accepted = platform::accept_connection(listener_);
    // Checked before the accept result, so the destructor's wake-up connection is never counted or
    // served.
    if (stopping()) return;
    if (!accepted) continue;
    // Counts every accepted connection, including those whose handshake later fails.
    ++accepted_;
    platform::Socket socket = std::move(accepted->socket);
    (void)platform::set_receive_timeout(socket, kPoll);
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, s = std::move(socket)]() mutable {
      block_broken_pipe_signal_in_this_thread();
      ssl_st* ssl = nullptr;
      // Direct TLS servers handshake at once. In proxy mode, TLS starts only after the plain
      // CONNECT exchange below.
      if (tls_ != nullptr && !behind_connect_) {
        ssl = accept_tls(s.fd());
        if (ssl == nullptr) return;
      }
      RawConnection connection(*this, std::move(s), ssl);
      if (behind_connect_) {
        auto head = connection.read_request_head();
        if (!head || !head->starts_with("CONNECT ")) return;
        {
          std::lock_guard targets_lock(mutex_);
          // The target is the text between "CONNECT " and the next space: "CONNECT a.test:443
          // HTTP/1.1" gives "a.test:443".
          connect_targets_.push_back(head->substr(8, head->find(' ', 8) - 8));
        }
        if (!connection.send("HTTP/1.1 200 Connection established\r\n\r\n")) return;
        // The connection ran in plain text until now. Setting its ssl_ here also lets its
        // destructor shut down and free the session.
        connection.ssl_ = accept_tls(connection.socket_.fd());
        if (connection.ssl_ == nullptr) return;
      }
      handler_(connection);
    });
  }
}

// In proxy mode the address is the proxy's own plain http one, although TLS runs inside each
// tunnel.
std::string RawServer::url(std::string_view path) const {
  return std::string(tls_ != nullptr && !behind_connect_ ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

RawServer::Handler RawServer::stall() {
  return [](RawConnection& c) {
    if (c.read_request_head()) c.stall();
  };
}

// The send result is ignored; returning ends the connection thread, and RawConnection's destructor
// closes the socket.
RawServer::Handler RawServer::reply(std::string reply) {
  return [reply](RawConnection& c) {
    if (c.read_request_head()) c.send(reply);
  };
}

// substr clamps, so a count beyond the reply's length sends the whole reply.
RawServer::Handler RawServer::drop_after(std::string reply, std::size_t count) {
  return [reply, count](RawConnection& c) {
    if (c.read_request_head()) c.send(std::string_view(reply).substr(0, count));
  };
}

// The pause comes before each piece, so the first body byte arrives one interval after the head. A
// 10-byte body in pieces of 4 is sent as 4, 4 and 2 bytes.
RawServer::Handler RawServer::trickle(std::string head, std::string body, std::size_t piece,
                                      std::chrono::milliseconds interval) {
  return [head, body, piece, interval](RawConnection& c) {
    if (!c.read_request_head() || !c.send(head)) return;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (!c.pause(interval) || !c.send(std::string_view(body).substr(at, piece))) return;
    }
  };
}

// An interval of 0 skips pause() and sends back to back. The loop ends only when a pause or a send
// fails, and send also fails once the server stops.
RawServer::Handler RawServer::endless(std::string head, std::size_t piece,
                                      std::chrono::milliseconds interval) {
  return [head, piece, interval](RawConnection& c) {
    if (!c.read_request_head() || !c.send(head)) return;
    const std::string bytes(piece, 'x');
    while ((interval.count() == 0 || c.pause(interval)) && c.send(bytes)) {
    }
  };
}

// Compresses zeros from one reused 1 MiB block, so memory stays bounded for any `count`. Window
// bits 15 + 16 make zlib write a gzip wrapper. A failed init gives an empty string.
std::string gzip_zeros(std::size_t count) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  // Example: count 3 MiB gives three 1 MiB chunks, and only the third uses Z_FINISH; count 0 gives
  // one empty chunk with Z_FINISH.
  for (std::size_t left = count;;) {
    const std::size_t now = std::min(left, zeros.size());
    left -= now;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(now);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int status = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      status = deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    // Otherwise the loop repeats with `left` at 0: an empty chunk with Z_FINISH again, until
    // deflate reports the stream end.
    if (flush == Z_FINISH && status == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  return out;
}

// Extra headers go between Content-Length and the blank line, so each of their lines needs its own
// CRLF.
std::string http_head(std::size_t content_length, std::string_view extra_headers,
                      std::string_view status_line) {
  return std::string(status_line) + "\r\nContent-Length: " + std::to_string(content_length) +
         "\r\n" + std::string(extra_headers) + "\r\n";
}

}  // namespace test_support

#pragma once
// An HTTP or HTTPS server on 127.0.0.1 for tests (cpp-httplib), with handlers
// set per test, a record of the requests it saw and a count of the TCP
// connections they came on.

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/test_support/net/certificates.h"

namespace test_support {

struct SeenRequest {
  std::string method;
  std::string path;
  // Path with the query, as the client wrote it.
  std::string target;
  httplib::Headers headers;
  // Only for routes set with get() or post().
  std::string body;
};

class LocalServer {
 public:
  // Plain HTTP.
  LocalServer();
  // HTTPS, presenting `certificate` and its intermediates.
  explicit LocalServer(const Certificate& certificate);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Set the handlers before start(). Requests to these record their bodies.
  LocalServer& get(const std::string& pattern, httplib::Server::Handler handler);
  LocalServer& post(const std::string& pattern, httplib::Server::Handler handler);
  // Anything else cpp-httplib offers (other methods, settings).
  httplib::Server& handlers() { return *server_; }
  // Binds a free port and serves on a thread of its own.
  void start();

  std::uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + path
  std::string url(std::string_view path = "/") const;

  // TCP connections that carried at least one request.
  std::size_t connections() const;
  std::vector<SeenRequest> requests() const;
  // TLS handshakes that resumed an earlier session (0 for plain HTTP).
  std::size_t resumed_sessions() const;

 private:
  httplib::Server::Handler recording(httplib::Server::Handler handler);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, int>> peers_;
  std::vector<SeenRequest> requests_;
};

}  // namespace test_support

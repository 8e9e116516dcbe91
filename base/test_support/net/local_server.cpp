#include "base/test_support/net/local_server.h"

#include <openssl/ssl.h>

#include "base/panic/panic.h"
#include "base/test_support/ports.h"

namespace test_support {
namespace {

// The record that pre-routing made for the request this server thread handles.
thread_local size_t current_request = 0;

}  // namespace

LocalServer& LocalServer::get(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Get(pattern, recording(std::move(handler)));
  return *this;
}

LocalServer& LocalServer::post(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Post(pattern, recording(std::move(handler)));
  return *this;
}

httplib::Server::Handler LocalServer::recording(httplib::Server::Handler handler) {
  // The body is read after pre-routing, so it is added here.
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      requests_.at(current_request).body = req.body;
    }
    handler(req, res);
  };
}

LocalServer::LocalServer() : server_(std::make_unique<httplib::Server>()) {}

LocalServer::LocalServer(const Certificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>([certificate](SSL_CTX& ctx) {
        if (SSL_CTX_use_certificate(&ctx, certificate.x509()) != 1) return false;
        for (const Certificate& c : certificate.chain()) {
          if (SSL_CTX_add1_chain_cert(&ctx, c.x509()) != 1) return false;
        }
        return SSL_CTX_use_PrivateKey(&ctx, certificate.key()) == 1;
      })),
      tls_(true) {}

LocalServer::~LocalServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LocalServer::start() {
  if (!server_->is_valid()) panic_support::panic("LocalServer: the TLS setup failed");
  // A client's idle connection holds stop() up to this long.
  server_->set_keep_alive_timeout(1);
  // The TLS handshake waits this long for the client, whose context is made
  // (roots and all) after it connects: on a loaded machine or under a
  // sanitizer that took longer than the default 5 s, and the server hung up.
  server_->set_read_timeout(60);
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    peers_.emplace(request.remote_addr, request.remote_port);
    current_request = requests_.size();
    requests_.push_back(
        SeenRequest{request.method, request.path, request.target, request.headers, request.body});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A port outside the engine's range; another process may take it between
  // its draw and the bind, so a failed bind draws again.
  for (int attempt = 0; attempt < 10 && port_ == 0; ++attempt) {
    auto drawn = listen_outside_engine_ports(1);
    if (!drawn) panic_support::panic("LocalServer: " + drawn.error().text());
    const std::uint16_t port = platform::local_endpoint(*drawn)->port;
    drawn->close();
    if (server_->bind_to_port("127.0.0.1", port)) port_ = port;
  }
  if (port_ == 0) panic_support::panic("LocalServer: no port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the loop runs, so the destructor waits for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LocalServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::size_t LocalServer::connections() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

std::vector<SeenRequest> LocalServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace test_support

namespace test_support {

std::size_t LocalServer::resumed_sessions() const {
  if (!tls_) return 0;
  return static_cast<std::size_t>(
      SSL_CTX_sess_hits(static_cast<httplib::SSLServer&>(*server_).ssl_context()));
}

}  // namespace test_support

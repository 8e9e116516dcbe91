#pragma once
// Helpers for the local server's tests: a line client over real TCP, free
// port ranges and waiting with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/socket.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/ports.h"
#include "dive/orvel_endpoints/local/bridge.h"

namespace orvel_endpoints::local::testing {

class LineClient {
 public:
  explicit LineClient(std::uint16_t port) {
    auto socket = platform::connect_loopback(port);
    EXPECT_TRUE(socket) << socket.error().text();
    if (socket) socket_ = std::move(*socket);
    // A safety net for a broken server; tests never rely on it.
    (void)platform::set_receive_timeout(socket_, test_support::kHangGuard);
  }

  void send(std::string_view bytes) {
    auto sent = platform::send_all(socket_, bytes);
    EXPECT_TRUE(sent) << sent.error().text();
  }

  // The next line with its "\n", or nothing when the server ended the connection.
  std::optional<std::string> read_line() {
    std::size_t searched = 0;
    for (;;) {
      if (auto at = pending_.find('\n', searched); at != std::string::npos) {
        std::string line = pending_.substr(0, at + 1);
        pending_.erase(0, at + 1);
        return line;
      }
      searched = pending_.size();
      char buffer[65536];
      auto n = platform::receive_some(socket_, buffer);
      if (!n || *n == 0) return std::nullopt;
      pending_.append(buffer, *n);
    }
  }

  std::string ask(std::string_view line) {
    send(std::string(line) + "\n");
    return read_line().value_or("<connection ended>");
  }

  // True when the server has ended the connection and nothing more came.
  bool ended() {
    char c;
    auto n = platform::receive_some(socket_, std::span<char>(&c, 1));
    return pending_.empty() && (!n || *n == 0);
  }

  platform::Socket& socket() { return socket_; }

 private:
  platform::Socket socket_;
  std::string pending_;
};

// Polls `condition` until it holds or `timeout` passes; gives the last answer.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = test_support::kHangGuard) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The first of `count` consecutive ports that are free on 127.0.0.1 now,
// all outside the engine's range.
inline std::uint16_t free_port_range(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto probe = test_support::listen_outside_engine_ports(1);
    if (!probe) continue;
    const std::uint16_t base = platform::local_endpoint(*probe)->port;
    probe->close();
    if (base + count > 65535 || test_support::overlaps_engine_ports(base, count)) continue;
    bool all_free = true;
    std::vector<platform::Socket> held;
    for (int i = 0; i < count && all_free; ++i) {
      auto s = platform::listen_loopback(static_cast<std::uint16_t>(base + i), 1);
      if (s) {
        held.push_back(std::move(*s));
      } else {
        all_free = false;
      }
    }
    if (all_free) return base;
  }
  ADD_FAILURE() << "no free port range";
  return 0;
}

}  // namespace orvel_endpoints::local::testing

#include "dive/orvel_endpoints/local/server.h"

namespace orvel_endpoints::local::testing {

// A local server on a free port with its own connection count and a count
// of keep-alive messages. Its state outlives the test: the acceptor thread
// runs until the process ends.
// The program's routes over a local side without a model (its engine thread
// ends at once and never fetches one), made once per process.
inline const request_chaining::RouteTable& offline_route_table() {
  static auto* table = new LazyRouteTable([] {
    return start_local_bridge({orvel_local::EngineSteps::without_model("no model in this test")});
  });
  return table->get();
}

// A local server on a free port; its routes are the offline table unless given.
class TestServer {
 public:
  struct State {
    ConnectionCount connections;
    std::atomic<int> keep_alives{0};
  };

  explicit TestServer(std::function<const request_chaining::RouteTable&()> routes = {},
                      const std::function<void(ServerSetup&)>& adjust = {})
      : state_(std::make_shared<State>()) {
    ServerSetup setup;
    setup.first_port = free_port_range(1);
    setup.port_candidates = 1;
    setup.routes = routes ? std::move(routes) : offline_route_table;
    setup.connection_count = &state_->connections;
    setup.keep_alive = [state = state_] { ++state->keep_alives; };
    if (adjust) adjust(setup);
    auto started = start_local_server_with(std::move(setup));
    EXPECT_TRUE(started) << (started ? "" : started.error().debug());
    port_ = started.value_or(0);
  }

  std::uint16_t port() const { return port_; }
  std::uint64_t connections() const { return state_->connections.open(); }
  std::uint64_t connections_opened() const { return state_->connections.opened(); }
  int keep_alives() const { return state_->keep_alives.load(); }

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace orvel_endpoints::local::testing

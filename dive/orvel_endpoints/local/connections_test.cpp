// Several clients at once: how routes share threads, and how connections are
// counted however they end.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/panic_catcher.h"
#include "dive/orvel_endpoints/local/server.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local {
namespace {

using request_chaining::RequestKind;
using request_chaining::RoutingError;
using test_support::CapturedLog;
using testing::LineClient;
using testing::TestServer;
using testing::wait_until;

// What the test routes do, shared with the test body.
struct Stage {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "enter n" / "leave n", in order
  int inside = 0;
  int most_inside = 0;
  std::latch gate{1};  // the slow route waits here until the test opens it
};
Stage* g_stage = nullptr;

struct Empty {};

std::expected<Empty, json::Error> decode_anything(json::Node) {
  return Empty{};
}

// FireQuery: holds the caller until the gate opens; counts who is inside.
struct SlowRoute {
  static constexpr RequestKind kKind = RequestKind::FireQuery;
  using Request = Empty;
  using Reply = int;
  static std::expected<Request, json::Error> decode(json::Node n) { return decode_anything(n); }
  static json::Value encode(const Reply& r) { return r; }
  struct Handler {
    int served = 0;
    std::expected<Reply, RoutingError> handle(Request) {
      const int n = ++served;
      {
        std::lock_guard lock(g_stage->mutex);
        g_stage->events.push_back("enter " + std::to_string(n));
        g_stage->most_inside = std::max(g_stage->most_inside, ++g_stage->inside);
      }
      g_stage->changed.notify_all();
      g_stage->gate.wait();
      {
        std::lock_guard lock(g_stage->mutex);
        g_stage->events.push_back("leave " + std::to_string(n));
        --g_stage->inside;
      }
      return n;
    }
  };
};

// FindCompletions: answers at once.
struct QuickRoute {
  static constexpr RequestKind kKind = RequestKind::FindCompletions;
  using Request = Empty;
  using Reply = std::string;
  static std::expected<Request, json::Error> decode(json::Node n) { return decode_anything(n); }
  static json::Value encode(const Reply& r) { return r; }
  struct Handler {
    std::expected<Reply, RoutingError> handle(Request) { return "quick"; }
  };
};

// GetLogs: panics.
struct PanicRoute {
  static constexpr RequestKind kKind = RequestKind::GetLogs;
  using Request = Empty;
  using Reply = int;
  static std::expected<Request, json::Error> decode(json::Node n) { return decode_anything(n); }
  static json::Value encode(const Reply& r) { return r; }
  struct Handler {
    std::expected<Reply, RoutingError> handle(Request) { panic_support::panic("route gave up"); }
  };
};

// LocalModelRelatedData: a reply far larger than the socket buffers.
struct BigRoute {
  static constexpr RequestKind kKind = RequestKind::LocalModelRelatedData;
  using Request = Empty;
  using Reply = std::string;
  static std::expected<Request, json::Error> decode(json::Node n) { return decode_anything(n); }
  static json::Value encode(const Reply& r) { return r; }
  struct Handler {
    std::expected<Reply, RoutingError> handle(Request) { return std::string(16u << 20, 'x'); }
  };
};

const request_chaining::RouteTable& test_routes() {
  static auto* table = [] {
    auto* t = new request_chaining::RouteTable;
    t->add(std::make_unique<request_chaining::FramedRoute<SlowRoute>>());
    t->add(std::make_unique<request_chaining::FramedRoute<QuickRoute>>());
    t->add(std::make_unique<request_chaining::FramedRoute<PanicRoute>>());
    t->add(std::make_unique<request_chaining::FramedRoute<BigRoute>>());
    return t;
  }();
  return *table;
}

std::string line_of(RequestKind kind) {
  return R"({"version":1,"kind":")" + std::string(request_chaining::kind_name(kind)) +
         R"(","body":null})";
}

std::string success(RequestKind kind, const std::string& body) {
  return R"({"version":1,"kind":")" + std::string(request_chaining::kind_name(kind)) +
         R"(","status":"Success","body":)" + body + "}\n";
}

TEST(Connections, CallsOfOneRouteTakeTurnsWhileOtherRoutesGoOn) {
  Stage stage;
  g_stage = &stage;
  TestServer server(test_routes);
  LineClient first(server.port());
  LineClient second(server.port());
  LineClient other(server.port());

  first.send(line_of(RequestKind::FireQuery) + "\n");
  {
    std::unique_lock lock(stage.mutex);
    stage.changed.wait(lock, [&] { return stage.inside == 1; });
  }
  second.send(line_of(RequestKind::FireQuery) + "\n");
  // Another route is served while the first call still holds its route.
  EXPECT_EQ(other.ask(line_of(RequestKind::FindCompletions)),
            success(RequestKind::FindCompletions, "\"quick\""));
  // The second call's line has been read; it must wait for the first to leave.
  EXPECT_TRUE(wait_until([&] { return server.keep_alives() == 3; }));
  {
    std::unique_lock lock(stage.mutex);
    EXPECT_FALSE(stage.changed.wait_for(lock, std::chrono::milliseconds(200), [&] {
      return stage.events.size() > 1;
    })) << "a second call entered the route while the first was inside";
  }
  stage.gate.count_down();
  EXPECT_EQ(first.read_line(), success(RequestKind::FireQuery, "1"));
  EXPECT_EQ(second.read_line(), success(RequestKind::FireQuery, "2"));
  std::lock_guard lock(stage.mutex);
  EXPECT_EQ(stage.most_inside, 1);
  EXPECT_EQ(stage.events, (std::vector<std::string>{"enter 1", "leave 1", "enter 2", "leave 2"}));
}

TEST(Connections, TheCountFallsBackToZeroHoweverConnectionsEnd) {
  CapturedLog log;
  test_support::PanicCatcher catcher;
  TestServer server(test_routes);
  {
    LineClient silent(server.port());  // connects and never sends: still counted
    LineClient closing(server.port());
    LineClient resetting(server.port());
    LineClient panicking(server.port());
    EXPECT_TRUE(wait_until([&] { return server.connections() == 4; }));

    EXPECT_EQ(closing.ask(line_of(RequestKind::FindCompletions)),
              success(RequestKind::FindCompletions, "\"quick\""));
    closing.socket().close();
    EXPECT_TRUE(wait_until([&] { return server.connections() == 3; }));

    ASSERT_TRUE(platform::set_reset_on_close(resetting.socket()));
    resetting.socket().close();
    EXPECT_TRUE(wait_until([&] { return server.connections() == 2; }));

    panicking.send(line_of(RequestKind::GetLogs) + "\n");
    EXPECT_TRUE(panicking.ended());  // no reply: the thread stopped
    EXPECT_TRUE(wait_until([&] { return server.connections() == 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));

  // The route stays poisoned: the next call on another connection stops its thread too.
  LineClient again(server.port());
  again.send(line_of(RequestKind::GetLogs) + "\n");
  EXPECT_TRUE(again.ended());
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));

  const auto panics = catcher.panics();
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0].message, "route gave up");
  EXPECT_EQ(panics[0].thread_name.rfind("Local Connection Handler 127.0.0.1:", 0), 0u)
      << panics[0].thread_name;
  EXPECT_EQ(panics[1].message, "route handler lock poisoned by an earlier panic");
  // A reset is a read error; an ordinary close is not logged.
  auto warnings = log.containing("Error reading from socket");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("code: 104"), std::string::npos) << warnings[0].message;
  EXPECT_EQ(log.containing("Got new local client connection 127.0.0.1:").size(), 5u);
}

TestServer server_with_write_timeout(std::chrono::milliseconds timeout) {
  return TestServer(test_routes, [timeout](ServerSetup& setup) { setup.write_timeout = timeout; });
}

// Asks for the large reply through a small receive window, so that the reply
// cannot all be buffered on its way.
void ask_big_reply_through_small_window(LineClient& client) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(client.socket().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  client.send(line_of(RequestKind::LocalModelRelatedData) + "\n");
}

TEST(Connections, APeerThatNeverReadsBlocksNothingAndIsDroppedInTime) {
  CapturedLog log;
  // The reader below has the same time for its 16 MiB: 0.1-0.7 s when
  // quiet, up to 4 s on a busy machine under a sanitizer. The stuck peer
  // goes only after it.
  TestServer server = server_with_write_timeout(std::chrono::seconds(10));
  LineClient stuck(server.port());
  ask_big_reply_through_small_window(stuck);

  // Meanwhile another client gets the same route's large reply in full.
  LineClient reader(server.port());
  auto reply = reader.ask(line_of(RequestKind::LocalModelRelatedData));
  EXPECT_EQ(reply.size(), (16u << 20) + success(RequestKind::LocalModelRelatedData, "\"\"").size());
  EXPECT_EQ(reader.ask(line_of(RequestKind::FindCompletions)),
            success(RequestKind::FindCompletions, "\"quick\""));

  // The stuck connection's write gives up, so it stops being counted.
  EXPECT_TRUE(wait_until([&] { return server.connections() == 1; }));
  auto failed = log.containing("Failed to write to socket");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Error);
}

TEST(Connections, AReplyToAVanishedPeerEndsOnlyThatConnection) {
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL) << "SIGPIPE must keep its fatal default for this test";
  CapturedLog log;
  TestServer server(test_routes);
  {
    LineClient gone(server.port());
    gone.send(line_of(RequestKind::LocalModelRelatedData) + "\n");
    // The line has been read once its keep-alive is counted; the large reply
    // takes far longer to make than the reset takes to arrive.
    ASSERT_TRUE(wait_until([&] { return server.keep_alives() == 1; }));
    ASSERT_TRUE(platform::set_reset_on_close(gone.socket()));
  }
  // Making the large reply takes a while under a sanitizer.
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }, std::chrono::minutes(2)));
  auto failed = log.containing("Failed to write to socket");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].message.find("code: 32") != std::string::npos ||
              failed[0].message.find("code: 104") != std::string::npos)
      << failed[0].message;
  // The process lives on and serves others.
  LineClient next(server.port());
  EXPECT_EQ(next.ask(line_of(RequestKind::FindCompletions)),
            success(RequestKind::FindCompletions, "\"quick\""));
}

TEST(Connections, APeerThatReadsTooSlowlyIsDroppedAtTheReplysDeadline) {
  CapturedLog log;
  TestServer server = server_with_write_timeout(std::chrono::milliseconds(300));
  LineClient slow(server.port());
  ask_big_reply_through_small_window(slow);
  // Every read lets the server's sends go on a little, so no single send
  // waits long; reading the whole 16 MiB this way would take minutes.
  std::size_t received = 0;
  bool ended = false;
  // Making the large reply took over 20 s under a sanitizer on a busy machine.
  const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
  char buffer[4096];
  while (!ended && std::chrono::steady_clock::now() < give_up) {
    auto n = platform::receive_some(slow.socket(), buffer);
    if (!n || *n == 0) {
      ended = true;
    } else {
      received += *n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(ended) << "still sending after " << received << " bytes";
  EXPECT_LT(received, std::size_t{16} << 20);
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
  auto failed = log.containing("Failed to write to socket");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find("code: 110"), std::string::npos) << failed[0].message;
}

TEST(Connections, ConnectionsPastTheCapAreClosedAtOnceWhileTheOthersAreServed) {
  CapturedLog log;
  constexpr std::uint64_t kCap = 8;
  TestServer server(test_routes, [](ServerSetup& setup) { setup.max_connections = kCap; });
  EXPECT_EQ(ServerSetup().max_connections, 256u);
  std::vector<std::unique_ptr<LineClient>> served;
  for (std::uint64_t i = 0; i < kCap; ++i) {
    served.push_back(std::make_unique<LineClient>(server.port()));
  }
  ASSERT_TRUE(wait_until([&] { return server.connections() == kCap; }));
  for (int i = 0; i < 5; ++i) {
    LineClient extra(server.port());
    EXPECT_TRUE(extra.ended()) << i;
  }
  for (auto& client : served) {
    EXPECT_EQ(client->ask(line_of(RequestKind::FindCompletions)),
              success(RequestKind::FindCompletions, "\"quick\""));
  }
  EXPECT_EQ(server.connections(), kCap);
  // The burst is one line, however many were refused.
  auto refused = log.containing("Too many local connections");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::Warn);
  EXPECT_EQ(refused[0].message.rfind("Too many local connections (8 open); closing the connection "
                                     "from 127.0.0.1:",
                                     0),
            0u)
      << refused[0].message;

  served.clear();
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
  // Room again: the next one is served, and the burst's count is told.
  LineClient later(server.port());
  EXPECT_EQ(later.ask(line_of(RequestKind::FindCompletions)),
            success(RequestKind::FindCompletions, "\"quick\""));
  EXPECT_TRUE(log.has_line(
      "WARN orvel_endpoints::local::server Closed 4 more local connections past the limit of 8"));
}

TEST(Connections, AConnectionWhoseThreadCannotStartIsLoggedAndClosed) {
  CapturedLog log;
  TestServer server(test_routes);
  {
    // A stack larger than the address space: every new thread fails.
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, std::size_t{1} << 46), 0);
    ASSERT_EQ(::pthread_setattr_default_np(&attr), 0);
    LineClient refused(server.port());
    const bool ended = refused.ended();
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, std::size_t{8} << 20), 0);
    ASSERT_EQ(::pthread_setattr_default_np(&attr), 0);
    ::pthread_attr_destroy(&attr);
    EXPECT_TRUE(ended);
  }
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
  auto failed = log.containing("Failed to start a thread for local connection 127.0.0.1:");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Error);
  EXPECT_NE(failed[0].message.find("Resource temporarily unavailable"), std::string::npos)
      << failed[0].message;
  LineClient next(server.port());
  EXPECT_EQ(next.ask(line_of(RequestKind::FindCompletions)),
            success(RequestKind::FindCompletions, "\"quick\""));
}

TEST(Connections, LinesOfAllConnectionsTogetherStayWithinTheirBudget) {
  CapturedLog log;
  auto budget = std::make_shared<LineBudget>(4u << 20);
  TestServer server(test_routes, [&](ServerSetup& setup) {
    setup.max_line_bytes = 1u << 20;
    setup.line_budget = budget;
    setup.stall_time = {};  // the lines are held on purpose, however slow the machine
  });
  // Each holds a request line of 900 kB that it has not ended yet.
  const std::string head =
      R"({"version":1,"kind":"FindCompletions","body":{"text":")" + std::string(900'000, 'a');
  std::vector<std::unique_ptr<LineClient>> held;
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    auto client = std::make_unique<LineClient>(server.port());
    const std::size_t before = budget->used();
    client->send(head);
    std::optional<std::string> reply;
    // Either its bytes are held, or it is answered and closed.
    ASSERT_TRUE(wait_until([&] {
      if (budget->used() >= before + head.size()) return true;
      pollfd entry{client->socket().fd(), POLLIN, 0};
      return ::poll(&entry, 1, 0) == 1;
    }));
    if (budget->used() >= before + head.size()) {
      held.push_back(std::move(client));
    } else {
      ++refused;
      EXPECT_EQ(
          client->read_line(),
          R"({"version":0,"kind":"Unknown","status":"BadRequest","body":{"message":"Failed to parse json request"}})"
          "\n");
      EXPECT_TRUE(client->ended());
    }
    EXPECT_LE(budget->used(), budget->limit() + (1u << 20));
  }
  EXPECT_GE(refused, 5);
  EXPECT_GE(held.size(), 2u);
  // Those held are served in full once their lines end.
  for (auto& client : held) {
    EXPECT_EQ(client->ask(R"("}})"), success(RequestKind::FindCompletions, "\"quick\""));
  }
  held.clear();
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(log.containing("Request lines of all connections would hold more than 4194304 bytes; "
                           "closing the connection from 127.0.0.1:")
                .size(),
            static_cast<std::size_t>(refused));
}

TEST(Connections, ALineThatStallsHalfwayIsClosedWhileIdleAndTricklingConnectionsStay) {
  CapturedLog log;
  constexpr auto kStall = std::chrono::milliseconds(2000);
  TestServer server(test_routes, [&](ServerSetup& setup) { setup.stall_time = kStall; });
  EXPECT_EQ(ServerSetup().stall_time, std::chrono::milliseconds(5000));
  const std::string quick = line_of(RequestKind::FindCompletions);
  const std::string answer = success(RequestKind::FindCompletions, "\"quick\"");

  LineClient silent(server.port());   // connects and never sends
  LineClient between(server.port());  // idles after a whole line
  EXPECT_EQ(between.ask(quick), answer);

  // A line sent a byte at a time makes progress, however long it takes.
  const std::string slow =
      R"({"version":1,"kind":"FindCompletions","body":")" + std::string(4000, 'a') + R"("})";
  std::atomic<bool> finish{false};
  std::string trickled;
  std::thread trickle([&] {
    LineClient client(server.port());
    std::size_t at = 0;
    while (!finish.load() && at + 2 < slow.size()) {
      client.send(slow.substr(at++, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    trickled = client.ask(slow.substr(at));
  });

  std::vector<std::unique_ptr<LineClient>> stalled;
  for (const std::string half : {"{", R"({"version":1,"kind":"FindCompl)", "\r"}) {
    stalled.push_back(std::make_unique<LineClient>(server.port()));
    stalled.back()->send(half);
  }
  for (auto& client : stalled) EXPECT_TRUE(client->ended());
  // The server closed them (a client's own receive time-out also reads as an end).
  EXPECT_TRUE(wait_until([&] { return server.connections() == 3; }));
  finish = true;
  trickle.join();
  EXPECT_EQ(trickled, answer);
  EXPECT_EQ(between.ask(quick), answer);
  EXPECT_EQ(silent.ask(quick), answer);

  // One line for the burst, and its count once a whole line ended it.
  auto closed = log.containing("Closing the local connection from 127.0.0.1:");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, logging::Level::Warn);
  EXPECT_NE(closed[0].message.find(": nothing received for 2000 ms inside a request line"),
            std::string::npos)
      << closed[0].message;
  EXPECT_TRUE(log.has_line(
      "WARN orvel_endpoints::local::server Closed 2 more local connections stalled inside a "
      "request line"));
  EXPECT_TRUE(log.containing("Error reading from socket").empty());
  stalled.clear();
  EXPECT_TRUE(wait_until([&] { return server.connections() == 2; }));
}

}  // namespace
}  // namespace orvel_endpoints::local

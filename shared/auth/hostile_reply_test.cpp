// The token and account calls against token services that trickle, flood or
// send a gzip bomb: each call ends within its time-out and its body cap.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/analytics-event/publish.h"
#include "base/platform/process_info.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/net/raw_server.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"
#include "shared/auth/sign_in.h"
#include "shared/auth/testing/fake_token_service.h"
#include "shared/http_requests/client.h"

namespace auth::firebase {
namespace {

using namespace std::chrono_literals;
using test_support::RawConnection;
using test_support::RawServer;
using ::testing::HasSubstr;

constexpr const char* kGoodToken =
    R"({"expires_in":"3600","token_type":"Bearer","refresh_token":"r","id_token":"id-1","user_id":"u1"})";

std::optional<std::size_t> own_resident_bytes() {
  if (!test_support::kResidentMemoryIsMeasurable) return std::nullopt;
  return test_support::resident_bytes(static_cast<int>(platform::current_process_id()));
}

// A sign-in client that trusts the test token service.
std::unique_ptr<http_requests::HttpClient> client_with(http_requests::Timeouts timeouts) {
  corvane_http_api::config::TlsClientConfig tls;
  EXPECT_TRUE(tls.roots.add(testing::token_service_pki().root.der()));
  auto client = http_requests::HttpClient::build({std::move(tls), timeouts});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Each wait of its own up to 10 s, and the call's time-out 1 s.
std::unique_ptr<http_requests::HttpClient> short_deadline_client() {
  return client_with(http_requests::Timeouts{10s, 10s, 10s, 1s});
}

// Runs `call` on a thread of its own and waits for it at most `limit`: none
// when it did not end by then, so that a call that nothing ends fails the
// test with a message instead of hanging it. Such a thread is left behind,
// with whatever `call` holds.
template <class T>
std::optional<T> ends_within(std::chrono::seconds limit, std::function<T()> call) {
  auto result = std::make_shared<std::promise<T>>();
  auto ended = result->get_future();
  std::thread([call = std::move(call), result]() mutable {
    T value = call();
    call = nullptr;  // what it holds goes before the waiter wakes
    result->set_value(std::move(value));
  }).detach();
  if (ended.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return ended.get();
}

// Waits `head_delay`, sends a head, then the body spread over `body_time`.
// Each byte is due at its own point of that time, so that late wake-ups on a
// busy machine do not add up over the bytes.
RawServer::Handler slow_reply(std::chrono::milliseconds head_delay, std::string body,
                              std::chrono::milliseconds body_time) {
  return [=](RawConnection& c) {
    if (!c.read_request_head() || !c.pause(head_delay)) return;
    if (!c.send(test_support::http_head(body.size(), "Content-Type: application/json\r\n"))) return;
    const auto began = std::chrono::steady_clock::now();
    const auto size = static_cast<long>(body.size());
    for (long i = 0; i < size; ++i) {
      const auto due = began + body_time * (i + 1) / size;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          due - std::chrono::steady_clock::now());
      if (!c.pause(std::max(left, 0ms)) || !c.send(std::string_view(&body[i], 1))) return;
    }
  };
}

TEST(TokenServiceCalls, EndWithinTheirTimeOutAndCapWhateverTheReply) {
  const std::string open_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const std::string bomb = test_support::gzip_zeros(std::size_t{256} << 20);
  struct Reply {
    const char* name;
    RawServer::Handler handler;
    // Empty: the call succeeds.
    std::string error;
    // The call's time-out. The cap's cases get room to fill 16 MiB on a slow
    // machine (a sanitizer under load), or the time-out would answer first.
    std::chrono::milliseconds total = 1s;
  };
  const std::vector<Reply> replies = {
      {"trickle", RawServer::endless(open_head, 1, 100ms), "the body did not end within 1000 ms"},
      {"flood", RawServer::endless(open_head, 64 << 10, 0ms),
       "the body is larger than 16777216 bytes", 10s},
      {"gzip bomb",
       RawServer::reply(test_support::http_head(bomb.size(), "Content-Encoding: gzip\r\n") + bomb),
       "the body is larger than 16777216 bytes", 10s},
      {"stall", RawServer::stall(), "no final response head within 1000 ms"},
      // The head and the body each have their own time: 1.2 s in all passes.
      {"slow head, then a slow body", slow_reply(600ms, kGoodToken, 600ms), ""},
  };
  using Call = std::function<std::optional<std::string>(SignIn&)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"token call",
       [](SignIn& s) -> std::optional<std::string> {
         auto reply = s.post_refresh_token("refresh", CallerContext::refresh_id_token_now);
         if (reply) return std::nullopt;
         return reply.error().http_error;
       }},
      {"account call", [](SignIn& s) -> std::optional<std::string> {
         auto reply = s.lookup_account("id-1");
         if (reply) return std::nullopt;
         return reply.error().http_error;
       }}};
  // Generous: only a call that nothing ended comes near it.
  constexpr auto kLimit = 20s;
  // Shared with each call's thread, which a call that never ends keeps.
  struct Rig {
    test_support::TempDir config{"hostile-token"};
    mock_fs::FileSystemWithOverrides fs{std::nullopt, config.path()};
  };
  auto rig = std::make_shared<Rig>();
  for (const auto& [call_name, call] : calls) {
    for (const Reply& reply : replies) {
      // The account call wants `users`; the slow good reply is a token reply.
      if (std::string_view(call_name) == "account call" && reply.error.empty()) continue;
      const std::string name = std::string(call_name) + ", " + reply.name;
      auto server = std::make_shared<RawServer>(reply.handler, testing::token_service_pki().server);
      SignInEnvironment env;
      env.fs = &rig->fs;
      env.settings.token_service_origin = server->url("");
      env.make_client = [total = reply.total] {
        return client_with(http_requests::Timeouts{10s, 10s, 10s, total});
      };
      auto sign_in = std::make_shared<SignIn>(std::move(env));
      const auto before = own_resident_bytes();
      auto outcome = ends_within<std::optional<std::string>>(
          kLimit, [rig, server, sign_in, call] { return call(*sign_in); });
      if (!outcome) {
        ADD_FAILURE() << name << ": the call did not end within " << kLimit.count() << " s";
        continue;
      }
      const std::optional<std::string>& failure = *outcome;
      if (reply.error.empty()) {
        EXPECT_FALSE(failure.has_value()) << name << ": " << *failure;
      } else {
        ASSERT_TRUE(failure.has_value()) << name;
        EXPECT_THAT(*failure, HasSubstr(reply.error)) << name;
      }
      const auto after = own_resident_bytes();
      if (before && after) {
        EXPECT_LT(*after, *before + (48 << 20)) << name;
      }
    }
  }
}

// A renewal made for a send at the exit ends by the sender's deadline,
// whenever that is set, and none begins once it has passed: the user then
// comes with the due token. The service answers its head at 29 s and then
// trickles, which the client's own limits would allow for a minute.
TEST(TokenServiceCalls, ARenewalEndsByItsDeadlineWheneverThatIsSet) {
  using Clock = std::chrono::steady_clock;
  enum class When { BeforeTheCall, WhileItRuns, PassedBeforeTheCall };
  struct Case {
    const char* name;
    When when;
  };
  const std::vector<Case> cases = {{"set before the call", When::BeforeTheCall},
                                   {"set while the request waits", When::WhileItRuns},
                                   {"passed before the call", When::PassedBeforeTheCall}};
  // Generous: only a renewal that the deadline failed to end comes near it.
  constexpr auto kLimit = 20s;
  for (const Case& c : cases) {
    // Shared with the server's and the call's threads, which may outlive a failure.
    struct Rig {
      test_support::TempDir config{"deadline-token"};
      mock_fs::FileSystemWithOverrides fs{std::nullopt, config.path()};
      std::atomic<Clock::rep> deadline{0};
      void set_in(Clock::duration from_now) {
        deadline.store((Clock::now() + from_now).time_since_epoch().count());
      }
    };
    auto rig = std::make_shared<Rig>();
    if (c.when == When::BeforeTheCall) rig->set_in(1s);
    if (c.when == When::PassedBeforeTheCall) rig->set_in(-1s);
    const When when = c.when;
    auto server = std::make_shared<RawServer>(
        [rig, when](RawConnection& conn) {
          if (!conn.read_request_head()) return;
          if (when == When::WhileItRuns) rig->set_in(500ms);
          if (!conn.pause(29s)) return;
          if (!conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")) return;
          while (conn.pause(1s) && conn.send("{")) {
          }
        },
        testing::token_service_pki().server);
    SignInEnvironment env;
    env.fs = &rig->fs;
    env.settings.token_service_origin = server->url("");
    env.make_client = [] { return client_with(http_requests::Timeouts{30s, 30s, 30s, 30s}); };
    auto sign_in = std::make_shared<SignIn>(std::move(env));
    sign_in->send_to_writer(UserCredentials{
        IdToken{3600, DateTime::from_utc(1'000'000'000, 0), "due"}, "stored-refresh",
        User{"u1", "ada@example.com", std::nullopt, std::nullopt, std::nullopt}});
    const auto written_by = Clock::now() + test_support::kHangGuard;
    while (!sign_in->credentials() && Clock::now() < written_by) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sign_in->credentials()) << c.name;

    const http_requests::LateDeadline deadline = [rig]() -> std::optional<Clock::time_point> {
      const Clock::rep at = rig->deadline.load();
      if (at == 0) return std::nullopt;
      return Clock::time_point(Clock::duration(at));
    };
    auto user = ends_within<std::optional<AuthenticatedUser>>(kLimit, [server, sign_in, deadline] {
      return sign_in->current_user_credentials(deadline);
    });
    ASSERT_TRUE(user) << c.name << ": the renewal did not end within " << kLimit.count() << " s";
    ASSERT_TRUE(*user) << c.name;
    EXPECT_EQ((*user)->token, "due") << c.name;
    EXPECT_EQ(server->connections(), c.when == When::PassedBeforeTheCall ? 0u : 1u) << c.name;
  }
}

// The error reply's message and status are the service's own text: the log
// line quotes them cut and escaped, and the event carries the message cut
// the same way.
TEST(TokenServiceCalls, AnErrorReplyReachesTheLogAndTheEventCut) {
  std::string message;
  while (message.size() < 100'000) message += "\\u001b[2J\\nERROR forged ";
  const std::string body =
      R"({"error":{"code":400,"message":")" + message + R"(","status":"INVALID"}})";
  RawServer server(
      RawServer::reply(test_support::http_head(body.size(), "Content-Type: application/json\r\n",
                                               "HTTP/1.1 400 Bad Request") +
                       body),
      testing::token_service_pki().server);
  test_support::TempDir config("hostile-token-log");
  mock_fs::FileSystemWithOverrides fs(std::nullopt, config.path());
  SignInEnvironment env;
  env.fs = &fs;
  env.settings.token_service_origin = server.url("");
  env.make_client = short_deadline_client;
  SignIn sign_in(std::move(env));
  test_support::CapturedLog log;
  async_world::BlockingSubscription<analytics_event::AnalyticsEvent> events(
      analytics_event::analytics_events_receiver());
  auto reply = sign_in.post_refresh_token("refresh", CallerContext::refresh_id_token_now);
  ASSERT_FALSE(reply.has_value());
  const auto errors = log.messages(logging::Level::Error, kApiTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_LT(errors[0].size(), 1000u) << errors[0];
  EXPECT_EQ(errors[0].find_first_of("\r\n\x1b"), std::string::npos) << errors[0];
  EXPECT_THAT(
      errors[0],
      ::testing::StartsWith("Post Id Token Failed IdTokenErrorResponse { error: "
                            "IdTokenErrorResponseBody { code: 400, message: \"\\u{1b}[2J\\nERROR"));
  EXPECT_THAT(errors[0], HasSubstr("... (" + std::to_string(message.size() / 4 * 3) +
                                   " bytes), status: \"INVALID\" } }"));

  std::optional<analytics_event::AnalyticsEvent> failed;
  while (!failed) {
    auto item = events.recv_timeout(test_support::kHangGuard);
    ASSERT_TRUE(item) << "no \"Post Id Token Failed\" event";
    if (item->has_value() && item->value().kind == "Post Id Token Failed") failed = item->value();
  }
  // The first 256 bytes of the message as the service meant it (JSON escapes
  // read), its controls escaped as in a log line.
  std::string sent;
  while (sent.size() < 256) sent += "\x1b[2J\nERROR forged ";
  std::string shown;
  for (char c : sent.substr(0, 256)) {
    shown += c == '\x1b' ? std::string("\\u{1b}")
             : c == '\n' ? std::string("\\n")
                         : std::string(1, c);
  }
  const auto* property = failed->properties.find("error_message");
  ASSERT_NE(property, nullptr);
  EXPECT_EQ(property->get<std::string>(),
            shown + "... (" + std::to_string(message.size() / 4 * 3) + " bytes)");
  // The sender's Trace line shows the event in this form.
  EXPECT_LT(failed->debug().size(), 2000u);
}

}  // namespace
}  // namespace auth::firebase

#include "shared/analytics/send_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include "base/analytics-event/publish.h"
#include "base/analytics-event/registry.h"
#include "base/async_world/event_bus.h"
#include "base/corvane_http_api/config.h"
#include "base/log/log.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/child_failures.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "base/test_support/net/raw_server.h"
#include "base/test_support/temp_home.h"
#include "shared/analytics/obfuscate.h"
#include "shared/analytics/observers.h"
#include "shared/analytics/testing/basic_properties.h"
#include "shared/analytics/testing/descramble.h"
#include "shared/http_requests/shared_client.h"

// The sender exists once per process and stops for good; the tests below share
// it, and the one that stops it does so in a child process. Most send to a local HTTPS
// endpoint through the shared client; a few hold the sender with a test sink.

namespace analytics {
namespace {

using analytics::testing::descramble;
using analytics::testing::without_basic;
using analytics::testing::without_basic_json;

using namespace std::chrono_literals;
using analytics_event::AnalyticsEvent;
using analytics_event::Json;
using analytics_event::PropertyMap;

// The preference store behind "properties-observer" lives in a home of its own.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<test_support::TempHome>("analytics"); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<test_support::TempHome> home_;
};
[[maybe_unused]] const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// The analytics endpoint: answers an event whose kind is "status-<code>" with
// that code, every other one with 200. The shared client trusts its root only.
struct Endpoint {
  test_support::Certificate root = test_support::make_root_ca("Analytics Test Root");
  test_support::Certificate certificate = test_support::make_server_certificate(root);
  test_support::LocalServer server{certificate};

  Endpoint() {
    corvane_http_api::config::TlsSettings tls;
    EXPECT_TRUE(tls.roots.add(root.der()));
    corvane_http_api::config::replace_tls_settings(std::move(tls));
    server.post("/notify/v1", [](const httplib::Request& request, httplib::Response& response) {
      const std::string kind = Json::parse(request.body).value("kind", "");
      response.status = kind.starts_with("status-") ? std::stoi(kind.substr(7)) : 200;
    });
    server.start();
  }
  // The requests of these kinds since the last forget_earlier(), in the order received.
  std::vector<test_support::SeenRequest> of_kinds(const std::vector<std::string>& kinds) const {
    std::vector<test_support::SeenRequest> out;
    const auto requests = server.requests();
    for (std::size_t i = forgotten; i < requests.size(); ++i) {
      const auto& request = requests[i];
      const std::string kind = Json::parse(request.body).value("kind", "");
      if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) out.push_back(request);
    }
    return out;
  }
  // A repeated run of the tests sends the same kinds again.
  void forget_earlier() { forgotten = server.requests().size(); }
  std::size_t forgotten = 0;
};

Endpoint& endpoint() {
  static auto* e = new Endpoint;
  return *e;
}

std::string header(const test_support::SeenRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? "<none>" : it->second;
}

// Receives the acknowledgements from now on.
class Acks {
 public:
  Acks() : acks_(*async_world::subscribe_blocking<std::string>("analytics_event_flushed")) {}
  // The next `ids.size()` acknowledgements are exactly `ids`, in order.
  void expect(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      auto ack = acks_.recv_timeout(test_support::kHangGuard);
      ASSERT_TRUE(ack && ack->has_value());
      EXPECT_EQ(ack->value(), id);
    }
  }
  // Passes over every acknowledgement until `id`'s; false when it does not come.
  bool skip_through(const std::string& id) {
    for (;;) {
      auto ack = acks_.recv_timeout(test_support::kHangGuard);
      if (!ack) return false;
      if (ack->has_value() && ack->value() == id) return true;
    }
  }

 private:
  async_world::BlockingSubscription<std::string> acks_;
};

// What the sink was given, in order.
class Recorder {
 public:
  void install() {
    set_analytics_sink([this](const OutgoingEvent& e, const AnalyticsSendParams& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      base_urls_.push_back(p.base_url);
      changed_.notify_all();
      return std::expected<void, AnalyticsError>();
    });
  }
  // Waits until `count` events of this kind arrived; false only after a hang.
  bool wait_for_kind(const std::string& kind, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::kHangGuard,
                             [&] { return count_locked(kind) >= count; });
  }
  std::vector<OutgoingEvent> of_kind(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<OutgoingEvent> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // A repeated run of the tests records the same kinds again.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    base_urls_.clear();
  }
  std::string last_base_url() {
    std::lock_guard lock(mutex_);
    return base_urls_.empty() ? "" : base_urls_.back();
  }

 private:
  std::size_t count_locked(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OutgoingEvent> events_;
  std::vector<std::string> base_urls_;
};

Recorder& recorder() {
  static auto* r = new Recorder;
  return *r;
}

void send_to_recorder() {
  set_send_params_provider([] { return AnalyticsSendParams{"https://notify.invalid/", {}}; });
  recorder().install();
}

class SendQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    send_to_recorder();
    recorder().clear();
    endpoint().forget_earlier();
    analytics_event::with_registry_write(
        [](analytics_event::AnalyticsState& r) { r.global_properties = PropertyMap(); });
    start_analytics_send_loop();
  }
  // The sender acknowledges an event only after handing it on, and logs a
  // failure after that, so a test that waited for the hand-over can end with an
  // acknowledgement or a log line still to come, and the next test would take
  // them for its own. The sender keeps order: once a marker that cannot fail
  // is acknowledged, nothing of an earlier event is left.
  void TearDown() override {
    if (!analytics_event::analytics_sender_running()) return;  // stopped for good
    send_to_recorder();
    Acks acks;
    AnalyticsEvent marker("sq-settled");
    std::string id = marker.id;
    analytics_event::publish_analytics_event(std::move(marker));
    ASSERT_TRUE(acks.skip_through(id)) << "the sender did not settle";
  }
};

class KindObserver : public analytics_event::AnalyticsObserver {
 public:
  class Provider : public analytics_event::PropertiesProvider {
   public:
    void add_properties(PropertyMap& properties, const PropertyMap& context) override {
      properties.insert("observer", "yes");
      properties.insert("from_context", context.find("ctx") ? *context.find("ctx") : Json());
    }
  };
  std::string name() const override { return "kind observer"; }
  bool accepts(std::string kind) const override { return kind.starts_with("sq-enriched"); }
  std::unique_ptr<analytics_event::PropertiesProvider> properties_provider() const override {
    return std::make_unique<Provider>();
  }
  std::unique_ptr<analytics_event::PropertiesProvider> obfuscated_properties_provider()
      const override {
    return nullptr;
  }
};

// Sends to the local endpoint through the shared client, `base` as given.
void send_to_endpoint(std::string base, std::optional<std::string> jwt = std::nullopt) {
  set_analytics_sink(nullptr);
  set_send_params_provider(analytics_send_params_provider(
      std::move(base), [jwt](const http_requests::LateDeadline&) { return jwt; }));
}

TEST_F(SendQueue, SendsEnrichedEventsInOrderWithExactBodiesAndHeadersAndAcknowledgesEach) {
  send_to_endpoint(endpoint().server.url("/"));
  Acks acks;
  analytics_event::set_global_property("client", "vscode");
  analytics_event::set_global_property("ide", "code");
  register_analytics_observer(std::make_unique<KindObserver>());

  auto first = AnalyticsEvent("sq-enriched-1").with_property("client", "own").with_property("n", 1);
  first.obfuscated_properties.insert("secret", "s");
  first.obfuscated_properties.insert("more", Json{{"x", 1}});
  first.context.insert("ctx", "c");
  auto second = AnalyticsEvent("sq-enriched-2").with_property("n", 2);
  std::vector<std::string> ids{first.id, second.id};
  analytics_event::publish_analytics_event(std::move(first));
  analytics_event::publish_analytics_event(std::move(second));
  // More of them, to see the order hold.
  for (int i = 0; i < 30; ++i) {
    auto event = AnalyticsEvent("sq-enriched-n").with_property("i", i);
    ids.push_back(event.id);
    analytics_event::publish_analytics_event(std::move(event));
  }
  acks.expect(ids);

  auto sent = endpoint().of_kinds({"sq-enriched-1", "sq-enriched-2", "sq-enriched-n"});
  ASSERT_EQ(sent.size(), 32u);
  const std::string extra_info = Json::parse(sent[0].body).at("extra_info");
  EXPECT_EQ(without_basic(sent[0].body),
            R"({"kind":"sq-enriched-1","client":"own","ide":"code",)"
            R"("observer":"yes","from_context":"c","n":1,"extra_info":")" +
                extra_info + R"("})");
  EXPECT_EQ(descramble(extra_info), R"({"secret":"s","more":{"x":1}})");
  EXPECT_EQ(without_basic(sent[1].body),
            R"({"kind":"sq-enriched-2","client":"vscode","ide":"code",)"
            R"("observer":"yes","from_context":null,"n":2})");
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(without_basic(sent[2 + i].body),
              R"({"kind":"sq-enriched-n","client":"vscode","ide":"code","observer":"yes",)"
              R"("from_context":null,"i":)" +
                  std::to_string(i) + "}");
  }
  for (const auto& request : sent) {
    EXPECT_EQ(request.method, "POST");
    // One trailing "/" of the base is dropped.
    EXPECT_EQ(request.target, "/notify/v1");
    EXPECT_EQ(header(request, "x-attempt"), "1");
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
    EXPECT_EQ(header(request, "Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(header(request, "Authorization"), "<none>");
  }
}

TEST_F(SendQueue, APropertyNamedKindIsLeftOutAndLoggedAtDebug) {
  send_to_endpoint(endpoint().server.url(""));
  test_support::CapturedLog log(logging::Level::Debug);
  Acks acks;
  auto event = AnalyticsEvent("sq-kind-clash").with_property("kind", "not-the-kind");
  event.properties.insert("after", 1);
  std::vector<std::string> ids{event.id};
  analytics_event::publish_analytics_event(std::move(event));
  acks.expect(ids);
  auto sent = endpoint().of_kinds({"sq-kind-clash"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(without_basic(sent[0].body), R"({"kind":"sq-kind-clash","after":1})");
  EXPECT_TRUE(log.has_line(
      "DEBUG analytics::send_queue analytics event sq-kind-clash: its property \"kind\" is not "
      "sent"))
      << ::testing::PrintToString(log.lines());
}

TEST_F(SendQueue, TheBearerTokenGoesOnlyIntoItsHeaderNeverIntoTheBodyOrALogLine) {
  const std::string token = "eyJ.secret-id-token.sig";
  test_support::CapturedLog log(logging::Level::Trace);
  Acks acks;
  // Accepted, refused by status, and a base that does not parse: every log line they give.
  send_to_endpoint(endpoint().server.url("/"), token);
  auto ok = AnalyticsEvent("sq-with-token").with_property("p", 1);
  auto refused = AnalyticsEvent("status-401").with_property("p", 2);
  std::vector<std::string> ids{ok.id, refused.id};
  analytics_event::publish_analytics_event(std::move(ok));
  analytics_event::publish_analytics_event(std::move(refused));
  acks.expect(ids);
  send_to_endpoint("not a url", token);
  auto unparsable = AnalyticsEvent("sq-bad-base");
  ids = {unparsable.id};
  analytics_event::publish_analytics_event(std::move(unparsable));
  acks.expect(ids);
  // A token that is no header value is refused without being shown.
  send_to_endpoint(endpoint().server.url("/"), token + "\r\nX-Evil: 1");
  auto bad_token = AnalyticsEvent("sq-bad-token");
  ids = {bad_token.id};
  analytics_event::publish_analytics_event(std::move(bad_token));
  acks.expect(ids);
  ASSERT_TRUE(log.wait_for("sq-bad-token with error"));

  auto sent = endpoint().of_kinds({"sq-with-token", "status-401"});
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(header(request, "Authorization"), "Bearer " + token);
    EXPECT_EQ(request.body.find("secret-id-token"), std::string::npos);
  }
  EXPECT_TRUE(endpoint().of_kinds({"sq-bad-token"}).empty());
  EXPECT_TRUE(log.has_line(
      "TRACE analytics::send_queue found jwt value and adding it to analytics event event"));
  EXPECT_TRUE(
      log.has_line("WARN analytics::send_queue Failed to send analytics event status-401 "
                   "with status 401 Unauthorized"));
  EXPECT_FALSE(log.containing("sending analytics event AnalyticsEvent { ").empty());
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("secret-id-token"), std::string::npos) << line;
  }
}

TEST_F(SendQueue, FailuresAreLoggedByTheSenderAndTheLoopAndTheNextEventGoesOn) {
  // The same 503 with the standard reason phrase and with none at all.
  test_support::RawServer bare(test_support::RawServer::reply(test_support::http_head(
                                   0, "Connection: close\r\n", "HTTP/1.1 503")),
                               endpoint().certificate);
  struct Case {
    std::string base;
    std::string kind;
    std::string warn;
    std::string error_kind;
  };
  const std::vector<Case> cases = {
      {endpoint().server.url(""), "status-503",
       "Failed to send analytics event status-503 with status 503 Service Unavailable",
       "ErrorSendingAnalytics { status: 503 }"},
      {bare.url(""), "sq-bare-503",
       "Failed to send analytics event sq-bare-503 with status 503 Service Unavailable",
       "ErrorSendingAnalytics { status: 503 }"},
      {"https://127.0.0.1:1", "sq-refused",
       "Failed to send analytics event sq-refused with error error sending request POST "
       "https://127.0.0.1:1/notify/v1: ",
       "Http(\"error sending request POST https://127.0.0.1:1/notify/v1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Acks acks;
    // The loop logs a failure after its acknowledgement: one good send first
    // leaves it idle, so that no line of an earlier failure lands below.
    send_to_endpoint(endpoint().server.url("/"));
    AnalyticsEvent quiet("sq-quiet");
    std::vector<std::string> quiet_ids{quiet.id};
    analytics_event::publish_analytics_event(std::move(quiet));
    acks.expect(quiet_ids);
    test_support::CapturedLog log(logging::Level::Warn);
    send_to_endpoint(c.base);
    AnalyticsEvent failing(c.kind);
    std::vector<std::string> ids{failing.id};
    analytics_event::publish_analytics_event(std::move(failing));
    acks.expect(ids);
    // The loop is free again at once: the next event reaches the endpoint.
    send_to_endpoint(endpoint().server.url("/"));
    AnalyticsEvent next("sq-after-" + c.kind);
    ids = {next.id};
    analytics_event::publish_analytics_event(std::move(next));
    acks.expect(ids);
    EXPECT_EQ(endpoint().of_kinds({"sq-after-" + c.kind}).size(), 1u);

    auto warns = log.messages(logging::Level::Warn, "analytics::send_queue");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with(c.warn)) << warns[0];
    auto errors = log.messages(logging::Level::Error, "analytics::send_queue");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(
        "Failed to send analytics event, maximizing send backoff policy: Permanent(Error(" +
        c.error_kind))
        << errors[0];
    EXPECT_TRUE(errors[0].ends_with(", State { next_error: None, backtrace: None }))"))
        << errors[0];
  }
}

TEST_F(SendQueue, AnOwnExtraInfoIsReplacedInPlaceOnlyWhenThereAreObfuscatedProperties) {
  auto with_obfuscated = AnalyticsEvent("sq-extra-1").with_property("extra_info", "mine");
  with_obfuscated.properties.insert("z", 1);
  with_obfuscated.obfuscated_properties.insert("a", "b");
  analytics_event::publish_analytics_event(std::move(with_obfuscated));
  analytics_event::publish_analytics_event(
      AnalyticsEvent("sq-extra-2").with_property("extra_info", "mine"));
  ASSERT_TRUE(recorder().wait_for_kind("sq-extra-2"));
  const Json first =
      without_basic_json(recorder().of_kind("sq-extra-1").at(0).properties.to_json());
  ASSERT_EQ(first.begin().key(), "extra_info");
  EXPECT_EQ(descramble(first.begin().value()), R"({"a":"b"})");
  EXPECT_EQ(first.at("z"), 1);
  EXPECT_EQ(without_basic(recorder().of_kind("sq-extra-2").at(0).properties),
            R"({"extra_info":"mine"})");
}

// The address is the base without one trailing "/", then "/notify/v1"; any
// 2xx status is success.
TEST(PostAnalyticsEvent, AddressAndStatus) {
  std::mutex mutex;
  std::vector<std::string> request_lines;
  test_support::RawServer server(
      [&](test_support::RawConnection& connection) {
        auto head = connection.read_request_head();
        if (!head) return;
        {
          std::lock_guard lock(mutex);
          request_lines.push_back(head->substr(0, head->find("\r\n")));
        }
        connection.send(
            test_support::http_head(0, "Connection: close\r\n", "HTTP/1.1 204 No Content"));
      },
      endpoint().certificate);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, "POST /notify/v1 HTTP/1.1"},
      {base + "/", "POST /notify/v1 HTTP/1.1"},
      {base + "//", "POST //notify/v1 HTTP/1.1"},
  };
  for (const auto& [given, line] : cases) {
    OutgoingEvent event{"id", "sq-address", {}};
    auto sent = post_analytics_event(http_requests::shared_client(), event, {given, {}});
    EXPECT_TRUE(sent.has_value()) << given;
    std::lock_guard lock(mutex);
    ASSERT_FALSE(request_lines.empty());
    EXPECT_EQ(request_lines.back(), line);
  }
}

// The sender waits for the status and no longer: a body that trickles,
// floods or inflates neither holds it past the client's deadline nor turns an
// answered event into a failure.
TEST(PostAnalyticsEvent, TheStatusAloneIsTheOutcomeWhateverTheBody) {
  using test_support::RawServer;
  const std::string bomb = test_support::gzip_zeros(std::size_t{256} << 20);
  auto open_head = [](std::string_view status) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain\r\n\r\n";
  };
  struct Case {
    const char* name;
    RawServer::Handler reply;
    // 0: sent; else the refused status, or -1 for a failed call.
    int failure;
  };
  const std::vector<Case> cases = {
      {"200, endless trickle", RawServer::endless(open_head("200 OK"), 1, 100ms), 0},
      {"200, endless flood", RawServer::endless(open_head("200 OK"), 64 << 10, 0ms), 0},
      {"200, gzip bomb",
       RawServer::reply(test_support::http_head(bomb.size(), "Content-Encoding: gzip\r\n") + bomb),
       0},
      {"503, endless trickle", RawServer::endless(open_head("503 Service Unavailable"), 1, 100ms),
       503},
      {"no answer", RawServer::stall(), -1},
  };
  corvane_http_api::config::TlsClientConfig tls;
  ASSERT_TRUE(tls.roots.add(endpoint().root.der()));
  auto client = http_requests::HttpClient::build(
      {std::move(tls), http_requests::Timeouts{10s, 10s, 10s, 1s}});
  ASSERT_TRUE(client.has_value());
  for (const Case& c : cases) {
    test_support::CapturedLog log;
    RawServer server(c.reply, endpoint().certificate);
    const auto start = std::chrono::steady_clock::now();
    auto sent = post_analytics_event(**client, {"id", "sq-hostile", {}}, {server.url(""), {}});
    // Generous: only a send that nothing ended comes near it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
    const auto warnings = log.messages(logging::Level::Warn, "analytics::send_queue");
    if (c.failure == 0) {
      EXPECT_TRUE(sent.has_value()) << c.name << ": " << sent.error().text();
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
      continue;
    }
    ASSERT_FALSE(sent.has_value()) << c.name;
    const auto* refused = std::get_if<AnalyticsError::ErrorSendingAnalytics>(&sent.error().kind);
    if (c.failure > 0) {
      ASSERT_NE(refused, nullptr) << c.name << ": " << sent.error().text();
      EXPECT_EQ(refused->status, c.failure) << c.name;
    } else {
      EXPECT_EQ(refused, nullptr) << c.name;
      EXPECT_NE(sent.error().text().find("the call did not end within 1000 ms"), std::string::npos)
          << c.name << ": " << sent.error().text();
    }
    EXPECT_EQ(warnings.size(), 1u) << c.name;
  }
}

TEST_F(SendQueue, GlobalPropertiesAreTakenWhenSentNotWhenPublished) {
  // A slow sink holds the sender while the property changes.
  std::promise<void> release;
  std::latch entered(1);
  auto released = release.get_future().share();
  set_analytics_sink([&](const OutgoingEvent& e, const AnalyticsSendParams&) {
    if (e.kind == "sq-hold") {
      entered.count_down();
      released.wait();
    }
    return std::expected<void, AnalyticsError>();
  });
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-hold"));
  entered.wait();
  recorder().install();
  analytics_event::set_global_property("phase", "before");
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-queued"));
  analytics_event::set_global_property("phase", "after");
  release.set_value();
  ASSERT_TRUE(recorder().wait_for_kind("sq-queued"));
  EXPECT_EQ(*recorder().of_kind("sq-queued")[0].properties.find("phase"), "after");
}

// Occupies every worker of the global runtime while events pile up.
class RuntimeStall {
 public:
  RuntimeStall()
      : started_(static_cast<std::ptrdiff_t>(async_world::global_runtime().worker_count())) {
    auto released = release_.get_future().share();
    for (std::size_t i = 0; i < async_world::global_runtime().worker_count(); ++i) {
      async_world::global_runtime().spawn([this, released] {
        started_.count_down();
        released.wait();
      });
    }
    started_.wait();
  }
  ~RuntimeStall() { release_.set_value(); }

 private:
  std::latch started_;
  std::promise<void> release_;
};

TEST_F(SendQueue, ABurstWhileTheRuntimeIsBusyLosesNothing) {
  test_support::CapturedLog log(logging::Level::Warn);
  {
    // Far more than the topic holds, while no runtime worker could forward.
    RuntimeStall stall;
    for (int i = 0; i < 1000; ++i) {
      analytics_event::publish_analytics_event(AnalyticsEvent("sq-burst").with_property("i", i));
    }
  }
  ASSERT_TRUE(recorder().wait_for_kind("sq-burst", 1000));
  auto burst = recorder().of_kind("sq-burst");
  ASSERT_EQ(burst.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(*burst[i].properties.find("i"), i);
  EXPECT_TRUE(log.containing("lost").empty()) << ::testing::PrintToString(log.lines());
}

TEST_F(SendQueue, WithoutSendParametersTheEventIsLoggedAcknowledgedAndTheNextGoesOn) {
  test_support::CapturedLog log;
  Acks acks;
  set_send_params_provider(nullptr);

  AnalyticsEvent event("sq-no-params");
  std::string id = event.id;
  analytics_event::publish_analytics_event(std::move(event));
  acks.expect({id});
  set_send_params_provider([] { return AnalyticsSendParams{"https://notify.invalid", {}}; });
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-with-params"));
  ASSERT_TRUE(recorder().wait_for_kind("sq-with-params"));

  EXPECT_TRUE(recorder().of_kind("sq-no-params").empty());
  EXPECT_TRUE(
      log.has_line("WARN analytics::send_queue Failed to send analytics event sq-no-params "
                   "with error default send parameters not set"));
  EXPECT_TRUE(
      log.has_line("ERROR analytics::send_queue Failed to send analytics event, maximizing "
                   "send backoff policy: Permanent(Error(SendParametersNotSet, State { "
                   "next_error: None, backtrace: None }))"));
  bool traced = false;
  for (const auto& line : log.lines()) {
    if (line.starts_with("TRACE analytics::send_queue sending analytics event AnalyticsEvent { "
                         "id: \"" +
                         id + "\", flush_blocking: false, kind: \"sq-no-params\"")) {
      traced = true;
    }
  }
  EXPECT_TRUE(traced);
}

TEST_F(SendQueue, OnlyTheExactExitKindStopsTheSender) {
  analytics_event::publish_analytics_event(AnalyticsEvent("Analytics-queue-exit-request"));
  analytics_event::publish_analytics_event(AnalyticsEvent("analytics-queue-exit-request "));
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-still-running"));
  ASSERT_TRUE(recorder().wait_for_kind("sq-still-running"));
  EXPECT_EQ(recorder().of_kind("Analytics-queue-exit-request").size(), 1u);
  EXPECT_EQ(recorder().of_kind("analytics-queue-exit-request ").size(), 1u);
}

void stop_sends_what_was_queued_then_nothing_more() {
  send_to_endpoint(endpoint().server.url("/"));
  for (int i = 0; i < 20; ++i) {
    analytics_event::publish_analytics_event(
        AnalyticsEvent("sq-before-stop").with_property("i", i));
  }
  stop_analytics_send_loop();
  // No waiting: stop returned only after all of them were sent.
  auto sent = endpoint().of_kinds({"sq-before-stop"});
  ASSERT_EQ(sent.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Json::parse(sent[i].body).at("i"), i);
  EXPECT_FALSE(analytics_event::analytics_sender_running());

  analytics_event::publish_analytics_event(AnalyticsEvent("sq-after-stop"));
  stop_analytics_send_loop();   // finds no sender and returns at once
  start_analytics_send_loop();  // no restart
  EXPECT_FALSE(analytics_event::analytics_sender_running());
  EXPECT_TRUE(endpoint().of_kinds({"sq-after-stop", kExitRequestKind}).empty());
}

// The sender does not come back after a stop, so the stop is tried in a child
// process of its own: the tests of this binary may run in any order.
TEST_F(SendQueue, StopSendsWhatWasQueuedThenNothingMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test_support::exit_with_failures(stop_sends_what_was_queued_then_nothing_more),
              ::testing::ExitedWithCode(0), "");
}

// The token source of every send is given the sender's deadline: none
// before the stop, then the stop's time plus one client deadline, also for
// a source that was already at work (as a token refresh would be) when the
// stop came.
void the_token_source_is_given_the_stop_deadline() {
  using Clock = std::chrono::steady_clock;
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int calls_made = 0;
    bool waiting = false;
    // The deadline each call saw first and, for the one that waits, last.
    std::vector<std::pair<std::string, std::optional<Clock::time_point>>> calls;
  };
  auto seen = std::make_shared<Seen>();
  recorder().install();
  set_send_params_provider(analytics_send_params_provider(
      "https://notify.invalid/", [seen](const http_requests::LateDeadline& deadline) {
        std::unique_lock lock(seen->mutex);
        const int index = seen->calls_made++;
        seen->calls.emplace_back("first", deadline());
        if (index == 1) {
          seen->waiting = true;
          seen->changed.notify_all();
          const auto given_up_at = Clock::now() + test_support::kHangGuard;
          while (!deadline() && Clock::now() < given_up_at) {
            lock.unlock();
            std::this_thread::sleep_for(10ms);
            lock.lock();
          }
          seen->calls.emplace_back("last", deadline());
        }
        return std::optional<std::string>("jwt");
      }));
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-before-the-stop"));
  ASSERT_TRUE(recorder().wait_for_kind("sq-before-the-stop"));
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-source-at-work"));
  {
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(
        seen->changed.wait_for(lock, test_support::kHangGuard, [&] { return seen->waiting; }));
  }
  analytics_event::publish_analytics_event(AnalyticsEvent("sq-queued"));
  const auto stop_began = Clock::now();
  stop_analytics_send_loop();
  const auto stop_ended = Clock::now();

  ASSERT_EQ(recorder().of_kind("sq-queued").size(), 1u);
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->calls.size(), 4u);
  EXPECT_FALSE(seen->calls[0].second) << "a deadline before the stop";
  EXPECT_FALSE(seen->calls[1].second) << "a deadline before the stop";
  const auto client_deadline = http_requests::default_timeouts().total;
  for (std::size_t i : {2u, 3u}) {
    ASSERT_TRUE(seen->calls[i].second) << "call " << i << " saw no deadline";
    EXPECT_GE(*seen->calls[i].second, stop_began + client_deadline) << "call " << i;
    EXPECT_LE(*seen->calls[i].second, stop_ended + client_deadline) << "call " << i;
  }
}

TEST_F(SendQueue, TheTokenSourceIsGivenTheStopDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(test_support::exit_with_failures(the_token_source_is_given_the_stop_deadline),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace analytics

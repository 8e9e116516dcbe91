#include "shared/http_requests/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/corvane_http_api/config.h"
#include "base/platform/process_info.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "base/test_support/net/raw_server.h"
#include "base/test_support/run.h"
#include "base/text/utf8.h"
#include "shared/http_requests/shared_client.h"

namespace http_requests {
namespace {

namespace config = corvane_http_api::config;
using namespace std::chrono_literals;
using test_support::RawServer;
using ::testing::HasSubstr;
using ::testing::Not;

struct Pki {
  test_support::Certificate root = test_support::make_root_ca("Client Test Root");
  test_support::Certificate server = test_support::make_server_certificate(root);
};

Pki& pki() {
  static Pki* instance = new Pki;
  return *instance;
}

// A client that trusts the test root only, with short phase limits.
std::unique_ptr<HttpClient> test_client(Timeouts timeouts = {1s, 1s, 1s}) {
  config::TlsClientConfig tls;
  EXPECT_TRUE(tls.roots.add(pki().root.der()));
  auto client = HttpClient::build(ClientOptions{std::move(tls), timeouts});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Records what a stream delivers, in order, and may stop at a chosen point.
class RecordingSink : public StreamSink {
 public:
  std::vector<std::string> events;
  std::optional<ResponseHead> head;
  std::string body;
  bool stop_at_head = false;
  size_t stop_after_bytes = std::numeric_limits<size_t>::max();

  Flow on_head(const ResponseHead& h) override {
    head = h;
    events.push_back("head " + std::to_string(h.status));
    return stop_at_head ? Flow::Stop : Flow::Continue;
  }
  Flow on_body(std::string_view piece) override {
    if (events.empty() || events.back() != "body") events.push_back("body");
    body.append(piece);
    return body.size() >= stop_after_bytes ? Flow::Stop : Flow::Continue;
  }
};

TEST(HttpClient, ServerThatNeverAnswersTimesOutWithinItsLimit) {
  for (bool tls : {false, true}) {
    RawServer server =
        tls ? RawServer(RawServer::stall(), pki().server) : RawServer(RawServer::stall());
    auto client = test_client();
    const auto start = std::chrono::steady_clock::now();
    auto response = client->send(Request::get(server.url("/never")));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Timeout) << response.error().text();
    EXPECT_THAT(response.error().detail,
                HasSubstr("no response status line and headers within 1000 ms"));
    // The limit, plus the transfer library's once-a-second look when idle.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 4s);
  }
}

TEST(HttpClient, ARequestMaySetItsOwnTimeouts) {
  RawServer server(RawServer::stall());
  auto client = test_client({30s, 30s, 30s});
  Request request = Request::get(server.url("/never"));
  request.timeouts = Timeouts{1s, 1s, 1s};
  auto response = client->send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
  EXPECT_THAT(response.error().detail, HasSubstr("within 1000 ms"));
}

TEST(HttpClient, SlowSteadyTransferLongerThanTheLimitsSucceeds) {
  const std::string body = "0123456789abcdef";
  // 16 pieces 200 ms apart: 3.2 s in all, three times each phase limit.
  RawServer server(RawServer::trickle(test_support::http_head(body.size()), body, 1, 200ms),
                   pki().server);
  auto client = test_client();
  auto response = client->send(Request::get(server.url("/slow")));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->body, body);
}

TEST(HttpClient, BodyThatStopsComingTimesOut) {
  std::string reply = test_support::http_head(100) + std::string(40, 'x');
  RawServer server([reply](test_support::RawConnection& c) {
    if (c.read_request_head() && c.send(reply)) c.stall();
  });
  auto client = test_client();
  RecordingSink sink;
  auto head = client->stream(Request::get(server.url("/stalls")), sink);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, ErrorKind::Timeout);
  EXPECT_THAT(head.error().detail, HasSubstr("no further body bytes within 1000 ms"));
  EXPECT_EQ(sink.body, std::string(40, 'x'));
}

TEST(HttpClient, BrokenRepliesGiveClearErrors) {
  const std::string ok = test_support::http_head(10) + "0123456789";
  struct Case {
    const char* name;
    RawServer::Handler handler;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"dropped mid-body", RawServer::drop_after(ok, ok.size() - 4), ErrorKind::Transfer},
      {"dropped mid-head", RawServer::drop_after(ok, 10), ErrorKind::Transfer},
      {"closed without a word", RawServer::drop_after(ok, 0), ErrorKind::Transfer},
      {"no status line", RawServer::reply("garbage\r\n\r\n"), ErrorKind::Protocol},
      {"bad content length", RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"),
       ErrorKind::Protocol},
      {"bad encoding",
       RawServer::reply(test_support::http_head(4, "Content-Encoding: gzip\r\n") + "abcd"),
       ErrorKind::Protocol},
  };
  auto client = test_client();
  for (const Case& c : cases) {
    RawServer server(c.handler);
    auto response = client->send(Request::get(server.url("/")));
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().kind, c.kind) << c.name << ": " << response.error().text();
  }
  auto refused = client->send(Request::get("http://127.0.0.1:1/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    auto bad = client->send(Request::get(url));
    ASSERT_FALSE(bad.has_value()) << url;
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidRequest) << url;
  }
  Request injected = Request::get("http://127.0.0.1:1/");
  injected.headers.add("X-Test", "a\r\nHost: evil");
  EXPECT_EQ(client->send(injected).error().kind, ErrorKind::InvalidRequest);
}

TEST(HttpClient, CallsInARowShareOneConnectionAcrossThreads) {
  test_support::LocalServer server(pki().server);
  server.get("/n", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("n", "text/plain");
  });
  server.start();
  auto client = test_client({5s, 5s, 5s});
  ASSERT_TRUE(client->send(Request::get(server.url("/n"))).has_value());
  ASSERT_TRUE(client->send(Request::get(server.url("/n"))).has_value());
  std::thread other([&] { EXPECT_TRUE(client->send(Request::get(server.url("/n"))).has_value()); });
  other.join();
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
  client.reset();
}

TEST(HttpClient, ConcurrentCallsOpenAnotherConnectionThatResumesTheTlsSession) {
  test_support::LocalServer server(pki().server);
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  server.get("/first", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("1", "text/plain");
  });
  // Holds each request until both are in, so that they need two connections.
  server.get("/pair", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++waiting;
    arrived.notify_all();
    arrived.wait_for(lock, test_support::kHangGuard, [&] { return waiting == 2; });
    res.set_content("2", "text/plain");
  });
  server.start();
  // The first request waits for the second as long as that takes to come.
  auto client =
      test_client({test_support::kHangGuard, test_support::kHangGuard, test_support::kHangGuard});
  ASSERT_TRUE(client->send(Request::get(server.url("/first"))).has_value());
  std::thread a([&] { EXPECT_TRUE(client->send(Request::get(server.url("/pair"))).has_value()); });
  std::thread b([&] { EXPECT_TRUE(client->send(Request::get(server.url("/pair"))).has_value()); });
  a.join();
  b.join();
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.resumed_sessions(), 1u);
  client.reset();
}

TEST(HttpClient, StreamsTheFinalHeadThenTheBody) {
  test_support::LocalServer server(pki().server);
  const std::string big(200'000, 'z');
  server.get("/start",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
  server.get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Model-Size", "200000");
    res.set_content(big, "application/octet-stream");
  });
  server.start();
  auto client = test_client({5s, 5s, 5s});

  RecordingSink sink;
  auto head = client->stream(Request::get(server.url("/start?signature=abc")), sink);
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_THAT(sink.events, ::testing::ElementsAre("head 200", "body"));
  EXPECT_EQ(sink.body, big);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->url, server.url("/file"));
  EXPECT_EQ(head->headers.get("x-model-size"), "200000");
  EXPECT_EQ(head->headers.get("CONTENT-LENGTH"), "200000");
  EXPECT_EQ(head->headers.get("Location"), std::nullopt);

  RecordingSink stops;
  stops.stop_after_bytes = 1;
  auto stopped = client->stream(Request::get(server.url("/file")), stops);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Aborted);
  EXPECT_LT(stops.body.size(), big.size());

  Request head_only = Request::get(server.url("/file"));
  head_only.method = "HEAD";
  RecordingSink no_body;
  auto headed = client->stream(head_only, no_body);
  ASSERT_TRUE(headed.has_value()) << headed.error().text();
  EXPECT_THAT(no_body.events, ::testing::ElementsAre("head 200"));
  EXPECT_EQ(headed->headers.get("content-length"), "200000");

  RecordingSink at_head;
  at_head.stop_at_head = true;
  auto refused = client->stream(Request::get(server.url("/missing")), at_head);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Aborted);
  EXPECT_THAT(at_head.events, ::testing::ElementsAre("head 404"));
  client.reset();
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
  test_support::LocalServer server;
  server.get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  server.start();
  auto client = test_client({5s, 5s, 5s});
  auto ten = client->send(Request::get(server.url("/hop/10")));
  ASSERT_TRUE(ten.has_value()) << ten.error().text();
  EXPECT_EQ(ten->body, "arrived");
  auto eleven = client->send(Request::get(server.url("/hop/11")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, ErrorKind::TooManyRedirects);
  client.reset();
}

TEST(HttpClient, AuthorizationStaysWithTheHostItWasMeantFor) {
  test_support::LocalServer other;
  other.get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  other.start();
  test_support::LocalServer first;
  // Another host name for the same machine, so the redirect leaves the host.
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/landing";
  first.get("/go",
            [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(elsewhere); });
  first.start();
  auto client = test_client({5s, 5s, 5s});
  Request request = Request::get(first.url("/go"));
  request.headers.add("Authorization", "Bearer secret-token");
  auto response = client->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  ASSERT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(first.requests()[0].headers.count("Authorization"), 1u);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].headers.count("Authorization"), 0u);
  client.reset();
}

TEST(HttpClient, DecodesCompressedBodiesAndSendsTheDefaults) {
  test_support::LocalServer server;
  const std::string text(10'000, 'a');
  server.post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(text + req.body, "text/plain");  // httplib compresses text on request
  });
  server.start();
  auto client = test_client({5s, 5s, 5s});
  Request request = Request::post(server.url("/echo"), "tail");
  request.headers.add("Content-Type", "application/json");
  auto response = client->send(request);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->body, text + "tail");
  EXPECT_TRUE(response->head.headers.contains("Content-Encoding"));
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.headers.find("Accept")->second, "*/*");
  EXPECT_THAT(seen.headers.find("Accept-Encoding")->second, HasSubstr("gzip"));
  EXPECT_EQ(seen.headers.count("Expect"), 0u);
  EXPECT_EQ(seen.body, "tail");
  client.reset();
}

TEST(HttpClient, ProxyComesFromTheEnvironment) {
  std::string seen_head;
  std::mutex mutex;
  RawServer proxy([&](test_support::RawConnection& c) {
    auto head = c.read_request_head();
    if (!head) return;
    {
      std::lock_guard lock(mutex);
      seen_head = *head;
    }
    c.send(test_support::http_head(7) + "proxied");
  });
  test_support::EnvScope env;
  env.set("http_proxy", proxy.url("").c_str());
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  auto client = test_client({5s, 5s, 5s});
  auto response = client->send(Request::get("http://models.invalid/list"));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->body, "proxied");
  std::lock_guard lock(mutex);
  EXPECT_THAT(seen_head, ::testing::StartsWith("GET http://models.invalid/list HTTP/1.1\r\n"));
}

TEST(HttpClient, ErrorsNeverShowTheQueryOrTheHeaders) {
  test_support::CapturedLog log;
  RawServer stalled(RawServer::stall());
  auto client = test_client();
  std::vector<std::string> texts;
  for (const std::string& url :
       {stalled.url("/p?token=sekrit&x=1"),
        std::string("http://user:sekrit@127.0.0.1:1/p?token=sekrit#sekrit"),
        std::string("https://sekrit.invalid/?sekrit")}) {
    Request request = Request::get(url);
    request.headers.add("Authorization", "Bearer sekrit");
    auto response = client->send(request);
    ASSERT_FALSE(response.has_value());
    texts.push_back(response.error().text());
  }
  // The host name is no secret; the third URL's host is only to show that.
  EXPECT_THAT(texts[0],
              ::testing::StartsWith("error sending request GET " + stalled.url("/p") + ": "));
  EXPECT_THAT(texts[0], Not(HasSubstr("sekrit")));
  EXPECT_THAT(texts[1], Not(HasSubstr("sekrit")));
  EXPECT_THAT(texts[1], HasSubstr("GET http://127.0.0.1:1/p: "));
  EXPECT_THAT(texts[2],
              ::testing::StartsWith("error sending request GET https://sekrit.invalid/: "));
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("sekrit")));
}

// The address of a request can be a server's (a download information names
// it): it enters the error cut and as valid UTF-8, whatever its bytes.
TEST(HttpClient, ARequestsAddressEntersTheErrorCutAndValid) {
  auto client = test_client();
  const std::string base = "http://127.0.0.1:1/";
  const std::string far = base + std::string(90000, 'a');
  const std::string split = base + std::string(186, 'x') + "\xE2\x82\xAC\xE2\x82";
  // A server whose certificate names it with a colour sequence and 59 four-byte
  // characters and no other name: the transfer library quotes that name in
  // its 255 bytes, which end inside the 55th character.
  const std::string smiley = "\xF0\x9F\x98\x80";
  std::string hostile_name = "\x1b[31m";
  for (int i = 0; i < 59; ++i) hostile_name += smiley;
  test_support::CertificateOptions hostile_options;
  hostile_options.common_name = hostile_name;
  hostile_options.dns_names = {};
  hostile_options.ip_addresses = {};
  test_support::LocalServer hostile(
      test_support::make_server_certificate(pki().root, hostile_options));
  hostile.start();
  std::string hostile_detail = "SSL: certificate subject name '\\u{1b}[31m";
  for (int i = 0; i < 54; ++i) hostile_detail += smiley;
  hostile_detail += "\\x{f0}\\x{9f}\\x{98}";
  struct Case {
    std::string url;
    std::string shown;
    std::string detail;  // empty: the machine's own wording, not checked
  };
  const Case cases[] = {
      {base + "model", "GET " + base + "model", ""},
      {far, "GET " + far.substr(0, 256) + "... (90019 bytes)", ""},
      {split, "GET " + split.substr(0, 208) + "\\x{e2}\\x{82}", ""},
      {hostile.url("/model"), "GET " + hostile.url("/model"), hostile_detail},
  };
  for (const auto& [url, shown, detail] : cases) {
    auto failed = client->send(Request::get(url));
    ASSERT_FALSE(failed.has_value()) << shown;
    EXPECT_EQ(failed.error().request, shown);
    EXPECT_THAT(failed.error().text(), ::testing::StartsWith("error sending request " + shown));
    if (!detail.empty()) {
      EXPECT_EQ(failed.error().detail, detail);
    }
    EXPECT_LT(failed.error().text().size(), 1000u);
    EXPECT_TRUE(text::is_valid_utf8(failed.error().text())) << failed.error().text();
  }
}

// Replies that would hold a call or fill memory without the deadline and the cap.
const std::string kOpenHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

const std::string& gzip_bomb() {
  static const auto* bomb = new std::string(test_support::gzip_zeros(std::size_t{256} << 20));
  return *bomb;
}

std::optional<std::size_t> own_resident_bytes() {
  if (!test_support::kResidentMemoryIsMeasurable) return std::nullopt;
  return test_support::resident_bytes(static_cast<int>(platform::current_process_id()));
}

TEST(HttpClient, HostileRepliesEndWithinTheDeadlineAndTheCap) {
  // Each row's call as the callers make it: the outcome is the status, or an error.
  using Call = std::function<std::expected<int, Error>(HttpClient&, Request)>;
  const Call status_only = [](HttpClient& c, Request r) -> std::expected<int, Error> {
    auto head = c.send_for_status(r);
    if (!head) return std::unexpected(head.error());
    return head->status;
  };
  auto collect = [](Deadline deadline) -> Call {
    return [deadline](HttpClient& c, Request r) -> std::expected<int, Error> {
      r.deadline = deadline;
      r.body_limit = std::size_t{1} << 20;
      auto response = c.send(r);
      if (!response) return std::unexpected(response.error());
      return response->head.status;
    };
  };
  struct Case {
    const char* name;
    Call call;
    RawServer::Handler reply;
    // 200, or the error's kind and a part of its detail.
    std::optional<ErrorKind> kind;
    std::string detail;
  };
  const RawServer::Handler trickle = RawServer::endless(kOpenHead, 1, 100ms);
  const RawServer::Handler flood = RawServer::endless(kOpenHead, 64 << 10, 0ms);
  const RawServer::Handler bomb = RawServer::reply(
      test_support::http_head(gzip_bomb().size(), "Content-Encoding: gzip\r\n") + gzip_bomb());
  const std::vector<Case> cases = {
      {"status only, trickle", status_only, trickle, std::nullopt, ""},
      {"status only, flood", status_only, flood, std::nullopt, ""},
      {"status only, gzip bomb", status_only, bomb, std::nullopt, ""},
      {"status only, stall", status_only, RawServer::stall(), ErrorKind::Timeout,
       "the call did not end within 1000 ms"},
      {"whole call, trickle", collect(Deadline::WholeCall), trickle, ErrorKind::Timeout,
       "the call did not end within 1000 ms"},
      {"whole call, flood", collect(Deadline::WholeCall), flood, ErrorKind::BodyTooLarge,
       "the body is larger than 1048576 bytes"},
      {"whole call, gzip bomb", collect(Deadline::WholeCall), bomb, ErrorKind::BodyTooLarge,
       "larger than 1048576"},
      {"head then body, trickle", collect(Deadline::HeadThenBody), trickle, ErrorKind::Timeout,
       "the body did not end within 1000 ms"},
      {"head then body, stall", collect(Deadline::HeadThenBody), RawServer::stall(),
       ErrorKind::Timeout, "no final response head within 1000 ms"},
      {"head then body, flood", collect(Deadline::HeadThenBody), flood, ErrorKind::BodyTooLarge,
       "larger than 1048576"},
      {"head then body, gzip bomb", collect(Deadline::HeadThenBody), bomb, ErrorKind::BodyTooLarge,
       "larger than 1048576"},
  };
  // Phase limits well above the deadline, so that the deadline is what ends the calls.
  auto client = test_client({10s, 10s, 10s, 1s});
  for (const Case& c : cases) {
    RawServer server(c.reply, pki().server);
    const auto before = own_resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = c.call(*client, Request::post(server.url("/call"), "{}"));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.kind) {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().text();
      EXPECT_EQ(*outcome, 200) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().kind, *c.kind) << c.name << ": " << outcome.error().text();
      EXPECT_THAT(outcome.error().detail, HasSubstr(c.detail)) << c.name;
    }
    // Generous: only a call that the deadline failed to end comes near it.
    EXPECT_LT(took, 20s) << c.name;
    const auto after = own_resident_bytes();
    if (before && after) {
      EXPECT_LT(*after, *before + (8 << 20)) << c.name;
    }
  }
}

// A call whose outcome is the status ends at the head: it reads the body
// bytes that came with the head and waits for none that come later. A whole
// short reply that came with its head leaves the connection for the next call.
TEST(HttpClient, AStatusCallEndsAtTheHead) {
  struct Case {
    const char* name;
    // Sent with the head, in one write.
    std::string first;
    // Held back until the call has returned (or the test gives up on it).
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"a head, then the body", test_support::http_head(20), std::string(20, 'b')},
      {"a head with a part of the body, then the rest", test_support::http_head(20) + "part",
       std::string(16, 'b')},
      {"a head without length, then a body that trickles",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", std::string(20, 'b')},
      {"a whole short reply", test_support::http_head(4) + "done", ""},
  };
  // Generous: only a call that waited for the body comes near it.
  constexpr auto kLimit = 20s;
  for (const Case& c : cases) {
    // Shared with the server's threads, which a call that never returns keeps busy.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto server = std::make_shared<RawServer>(
        [c, released](test_support::RawConnection& conn) {
          while (conn.read_request_head()) {
            if (!conn.send(c.first)) return;
            if (c.rest.empty()) continue;
            for (int waited = 0; !released->load() && waited < 600; ++waited) {
              if (!conn.pause(100ms)) return;
            }
            for (char byte : c.rest) {
              if (!conn.pause(100ms) || !conn.send(std::string_view(&byte, 1))) return;
            }
          }
        },
        pki().server);
    // Limits far above the wait below, so that only the end at the head ends the call.
    std::shared_ptr<HttpClient> client = test_client({60s, 60s, 60s, 60s});
    auto status = std::make_shared<std::promise<std::expected<int, Error>>>();
    auto ended = status->get_future();
    std::thread([client, server, status]() mutable {
      auto head = client->send_for_status(Request::post(server->url("/event"), "{}"));
      // Released here, so that the test's own handles are the last ones.
      client.reset();
      server.reset();
      status->set_value(head ? std::expected<int, Error>(head->status)
                             : std::unexpected(head.error()));
    }).detach();
    const bool returned = ended.wait_for(kLimit) == std::future_status::ready;
    released->store(true);
    ASSERT_TRUE(returned) << c.name << ": the call still waited for the body after "
                          << kLimit.count() << " s";
    auto outcome = ended.get();
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().text();
    EXPECT_EQ(*outcome, 200) << c.name;
    if (c.rest.empty()) {
      ASSERT_TRUE(client->send_for_status(Request::post(server->url("/event"), "{}")));
      EXPECT_EQ(server->connections(), 1u) << c.name;
    }
  }
}

TEST(HttpClient, CollectedBodyStopsAtItsLimit) {
  const std::string thousand(1000, 'a');
  test_support::LocalServer server(pki().server);
  server.get("/fits", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(thousand, "application/octet-stream");
  });
  server.get("/over", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(thousand + "b", "application/octet-stream");
  });
  server.get("/default-over", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kDefaultBodyLimit + 1, 'c'), "application/octet-stream");
  });
  server.start();
  auto client = test_client({5s, 5s, 5s});
  Request fits = Request::get(server.url("/fits"));
  fits.body_limit = 1000;
  auto fitted = client->send(fits);
  ASSERT_TRUE(fitted.has_value()) << fitted.error().text();
  EXPECT_EQ(fitted->body, thousand);
  Request over = Request::get(server.url("/over"));
  over.body_limit = 1000;
  auto refused = client->send(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::BodyTooLarge);
  EXPECT_EQ(refused.error().text(), "error sending request GET " + server.url("/over") +
                                        ": the body is larger than 1000 bytes");
  auto default_over = client->send(Request::get(server.url("/default-over")));
  ASSERT_FALSE(default_over.has_value());
  EXPECT_EQ(default_over.error().detail, "the body is larger than 16777216 bytes");
  client.reset();
}

TEST(HttpClient, TheOpenTransferKeepsOnlyThePhaseLimits) {
  const std::string body = "0123456789abcdef";
  // 3.2 s in all, three times the deadline, with a byte every 200 ms.
  RawServer server(RawServer::trickle(test_support::http_head(body.size()), body, 1, 200ms),
                   pki().server);
  auto client = test_client({1s, 1s, 1s, 1s});
  Request request = Request::get(server.url("/model.bin"));
  request.deadline = Deadline::None;
  RecordingSink sink;
  auto head = client->stream(request, sink);
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(sink.body, body);
}

TEST(HttpClient, RedirectFromHttpsStaysOnHttps) {
  test_support::LocalServer plain;
  plain.get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("in the clear", "text/plain");
  });
  plain.start();
  test_support::LocalServer other(pki().server);
  other.get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  other.start();
  test_support::LocalServer first(pki().server);
  first.get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/landing?key=sekrit"));
  });
  const std::string far = "/" + std::string(90000, 'a');
  first.get("/to-http-far", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url(far));
  });
  // 219 bytes, the last two the start of a character.
  const std::string split = "http://127.0.0.1:1/" + std::string(186, 'x') +
                            "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82";
  first.get("/to-http-split", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Location", split);
    res.status = 302;
  });
  first.get("/to-http-relative", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("//127.0.0.1:" + std::to_string(plain.port()) + "/landing");
  });
  // Another host name for the same machine, so the redirect leaves the host.
  first.get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://localhost:" + std::to_string(other.port()) + "/landing");
  });
  first.start();
  auto client = test_client({5s, 5s, 5s});

  auto refused = client->send(Request::get(first.url("/to-http")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::RedirectRefused);
  EXPECT_EQ(refused.error().detail,
            "refused to follow a redirect from https to http (" + plain.url("/landing") + ")");
  Request transfer = Request::get(first.url("/to-http"));
  transfer.deadline = Deadline::None;
  RecordingSink sink;
  auto streamed = client->stream(transfer, sink);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().kind, ErrorKind::RedirectRefused);
  EXPECT_TRUE(sink.events.empty());
  // The refused address is the server's text: it enters the error cut.
  auto far_refused = client->send(Request::get(first.url("/to-http-far")));
  ASSERT_FALSE(far_refused.has_value());
  EXPECT_EQ(far_refused.error().kind, ErrorKind::RedirectRefused);
  const std::string far_url = plain.url(far);
  EXPECT_EQ(far_refused.error().detail, "refused to follow a redirect from https to http (" +
                                            far_url.substr(0, 256) + "... (" +
                                            std::to_string(far_url.size()) + " bytes))");
  // An address that ends inside a character enters the error escaped, so
  // that the error text stays valid UTF-8.
  auto split_refused = client->send(Request::get(first.url("/to-http-split")));
  ASSERT_FALSE(split_refused.has_value());
  EXPECT_EQ(split_refused.error().detail, "refused to follow a redirect from https to http (" +
                                              split.substr(0, 217) + "\\x{e2}\\x{82})");
  // A scheme-relative Location keeps the scheme of the page: https, not http.
  auto relative = client->send(Request::get(first.url("/to-http-relative")));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind, ErrorKind::Tls) << relative.error().text();
  EXPECT_TRUE(plain.requests().empty());

  Request request = Request::get(first.url("/to-https"));
  request.headers.add("Authorization", "Bearer secret-token");
  auto followed = client->send(request);
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(followed->body, "landed");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].headers.count("Authorization"), 0u);
  client.reset();
}

TEST(RedactedUrl, KeepsSchemeHostPortAndPathOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/a/b?x=1#f", "https://h.example/a/b"},
      {"https://u:p@h.example:8443/a", "https://h.example:8443/a"},
      {"https://h.example?x=@y", "https://h.example"},
      {"http://h.example#frag", "http://h.example"},
      {"relative?x", "relative"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redacted_url(url), shown) << url;
}

TEST(SharedClient, FallsBackWhenTheConfigurationCannotBeUsed) {
  test_support::CapturedLog log;
  config::TlsClientConfig broken;
  broken.groups = "no-such-group";
  ASSERT_TRUE(broken.roots.add(pki().root.der()));
  auto client = build_http_client(broken, {5s, 5s, 5s});
  auto errors = log.messages(logging::Level::Error, kTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Error setting up client: key-exchange groups"));
  // The fallback trusts the built-in public roots alone, not the test root.
  test_support::LocalServer server(pki().server);
  server.get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  auto refused = client->send(Request::get(server.url("/")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Tls);
  client.reset();
}

TEST(SharedClient, IsBuiltOnceAndKeepsItsSettings) {
  config::replace_tls_settings(config::TlsSettings::default_value());
  HttpClient& first = shared_client();
  config::RootSet test_root;
  ASSERT_TRUE(test_root.add(pki().root.der()));
  config::replace_tls_settings(config::TlsSettings{test_root, false});
  HttpClient& again = shared_client();
  EXPECT_EQ(&first, &again);
  test_support::LocalServer server(pki().server);
  server.get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  auto refused = again.send(Request::get(server.url("/")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Tls);
  config::replace_tls_settings(config::TlsSettings::default_value());
}

}  // namespace
}  // namespace http_requests

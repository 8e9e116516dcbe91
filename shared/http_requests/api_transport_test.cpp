// The web API request layer over the shared HTTPS client, against local
// HTTPS servers.

#include "shared/http_requests/api_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/corvane_http_api/api_client.h"
#include "base/corvane_http_api/config.h"
#include "base/json/decode.h"
#include "base/json/document.h"
#include "base/msgpack_read/reader.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "base/test_support/net/raw_server.h"

namespace http_requests {
namespace {

namespace api = corvane_http_api;
using api::HttpApiError;
using Kind = HttpApiError::Kind;
using namespace std::chrono_literals;
using test_support::RawServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Allocated on first use and never freed, so the test certificates stay valid for every server and
// for the global environment whatever order statics are destroyed in.
const test_support::TestPki& pki() {
  static const auto* instance = new test_support::TestPki;
  return *instance;
}

// The process's TLS settings trust the test root, as a `tls-config` with
// ca_certs would; build_api_transport takes them as they are.
class TrustTestRoot : public ::testing::Environment {
 public:
  // Runs once before any test, so every client that client() builds afterwards checks the local
  // servers' certificates against pki().root and nothing else.
  void SetUp() override {
    api::config::TlsSettings settings;
    ASSERT_TRUE(settings.roots.add(pki().root.der()));
    api::config::replace_tls_settings(std::move(settings));
  }
};
// Registered during static initialisation so that gtest runs SetUp before the first test; gtest
// owns the environment from then on.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestRoot);

// The record of these tests: one JSON or MessagePack string.
const api::BodyReaders<std::string> kReaders{
    [](std::string_view text) -> std::expected<std::string, std::string> {
      // The whole text must parse and its top node must be a string; either failure's text becomes
      // the reader's error, which the tests see as Kind::JsonDecode.
      auto document = json::parse_document(text, {});
      if (!document) return std::unexpected(document.error().text());
      auto value = json::read_string(document->node());
      if (!value) return std::unexpected(value.error().text());
      return *value;
    },
    [](std::span<const std::uint8_t> bytes) -> std::expected<std::string, std::string> {
      // The MessagePack reader reads a single text value from the bytes; a failure surfaces as
      // Kind::MsgpackDecode.
      auto value = msgpack_read::read_bytes(bytes, msgpack_read::read_text);
      if (!value) return std::unexpected(value.error().description());
      return *value;
    }};

// Without a token no Authorization header is sent, while an empty token still sends "Bearer " (see
// the tests below); the options' first field is the time limit that later tests set to 1s.
api::HttpApiClient client(std::optional<std::string> token = std::nullopt,
                          api::ApiClientOptions options = {}) {
  auto built = api::build_api_client(token, build_api_transport, options);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// Each call blocks until the reply has been read through kReaders, so a test can check the result
// right after it returns.
std::expected<std::string, HttpApiError> get(const api::HttpApiClient& c, const std::string& base,
                                             const std::string& path = "/api/models-unified") {
  return api::block_on_request(c, base, path, kReaders);
}

// Builds a complete raw reply with an exact Content-Length and Connection: close; for example
// reply("200 OK", "application/json", "\"j\"") announces 3 bytes, and a nullopt content_type
// leaves the header out entirely.
std::string reply(std::string status, std::optional<std::string> content_type, std::string body) {
  std::string head = "HTTP/1.1 " + status + "\r\n";
  if (content_type) head += "Content-Type: " + *content_type + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// Only the Content-Type header picks the reader: parameters and the "jsonp" subtype still select
// JSON, the match is case-sensitive, and a missing or non-UTF-8 type is shown as 'unknown'.
TEST(ApiRequest, ContentTypeOfTheReplyDecidesTheReader) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::string result;  // the string read, or the error's display text
    Kind kind = Kind::Http;
  };
  const std::string json = "\"j\"";
  // A one-character MessagePack string, which the JSON reader must reject and the MessagePack
  // reader reads as "m".
  const std::string msgpack = "\xa1m";
  const Case cases[] = {
      {"application/json", json, "j"},
      {"application/json; charset=utf-8", json, "j"},
      {"application/jsonp", json + " \t\r\n", "j"},
      {"application/x-msgpack", msgpack, "m"},
      {"Application/JSON", json, "Unknown content type: 'Application/JSON'",
       Kind::UnknownContentType},
      {std::nullopt, json, "Unknown content type: 'unknown'", Kind::UnknownContentType},
      {"application/json\xc3\xa9", json, "Unknown content type: 'unknown'",
       Kind::UnknownContentType},
      {"application/x-msgpack", json, "", Kind::MsgpackDecode},
      {"application/json", json + "x", "", Kind::JsonDecode},
      {"application/json", msgpack, "", Kind::JsonDecode},
  };
  // One client serves every case, while each case gets a fresh server, so a failure cannot carry
  // over through a reused connection.
  const auto c = client();
  for (const Case& k : cases) {
    RawServer server(RawServer::reply(reply("200 OK", k.content_type, k.body)), pki().server);
    auto result = get(c, server.url());
    const std::string label = k.content_type.value_or("(none)") + " / " + k.body;
    // Kind::Http, the Case default, marks a case that must succeed; every other kind is the error
    // expected.
    if (k.kind == Kind::Http) {
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error().debug();
      EXPECT_EQ(*result, k.result) << label;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().kind, k.kind) << label << ": " << result.error().debug();
    // An empty result means the error's text comes from the decoder, so only its kind is checked.
    if (!k.result.empty()) {
      EXPECT_EQ(result.error().display(), k.result) << label;
    }
  }
}

// The head announces 100 body bytes and then stalls; only an answer that returns before the 1s
// limit, with the content-type error, shows the body was never waited for.
TEST(ApiRequest, UnknownContentTypeLeavesTheBodyUnread) {
  // The body never comes: reading it would end in the time-out instead.
  RawServer server(
      [](test_support::RawConnection& connection) {
        connection.read_request_head();
        connection.send(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n");
        connection.stall();
      },
      pki().server);
  auto result = get(client(std::nullopt, {1s}), server.url());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Unknown content type: 'text/html'");
}

// A 401 gets a fixed message rather than the server's body, and a 302 carries no Location, so it
// is not followed and counts as a bad status.
TEST(ApiRequest, StatusesOtherThan2xxBecomeErrors) {
  struct Case {
    std::string status;
    std::string body;
    Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {"401 Unauthorized", "{\"error\": \"expired\"}", Kind::AuthenticationFailure,
       "Authentication failed: User access token is unauthorized in our services."},
      {"404 Not Found", "no such model", Kind::BadStatusCode,
       "Bad status code: BadStatusCode { status: 404, body: \"no such model\" }"},
      {"500 Internal Server Error", "", Kind::BadStatusCode,
       "Bad status code: BadStatusCode { status: 500, body: \"\" }"},
      {"302 Found", "moved", Kind::BadStatusCode,
       "Bad status code: BadStatusCode { status: 302, body: \"moved\" }"},
      {"204 No Content", "", Kind::JsonDecode, ""},
  };
  const auto c = client();
  for (const Case& k : cases) {
    RawServer server(RawServer::reply(reply(k.status, "application/json", k.body)), pki().server);
    auto result = get(c, server.url());
    ASSERT_FALSE(result.has_value()) << k.status;
    EXPECT_EQ(result.error().kind, k.kind) << k.status << ": " << result.error().debug();
    if (!k.display.empty()) {
      EXPECT_EQ(result.error().display(), k.display);
    }
  }
  // 299 lies inside 2xx and is therefore read as success.
  RawServer ok(RawServer::reply(reply("299 Fine", "application/json", "\"fine\"")), pki().server);
  EXPECT_EQ(get(c, ok.url()).value_or("error"), "fine");
}

// The 404 head that reply builds is 92 bytes and the 200 head 91, so a cut at 120 falls inside
// each 100-byte body.
TEST(ApiRequest, BodyThatCannotBeReadWhole) {
  const auto c = client();
  // 404 and a body cut short: the status stays, the text says what failed.
  RawServer cut404(
      RawServer::drop_after(reply("404 Not Found", "text/plain", std::string(100, 'x')), 120),
      pki().server);
  auto result = get(c, cut404.url());
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind, Kind::BadStatusCode) << result.error().debug();
  EXPECT_EQ(result.error().bad_status.status, 404);
  // The unreadable body is replaced by a description of the failure, while the 404 status is kept.
  EXPECT_THAT(result.error().bad_status.body, StartsWith("Failed to extract text body: "));

  RawServer cut200(
      RawServer::drop_after(reply("200 OK", "application/json", "\"" + std::string(98, 'x') + "\""),
                            120),
      pki().server);
  result = get(c, cut200.url());
  ASSERT_FALSE(result.has_value());
  // With a 2xx status the short body is a transport failure, not a bad status.
  EXPECT_EQ(result.error().kind, Kind::Http) << result.error().debug();
}

// The 16777216 in the expected texts is kMaxReplyBody; /fits sends exactly that many bytes
// counting its two quotes, so the limit is inclusive.
TEST(ApiRequest, ReplyBodyAboveTheCapIsRefusedWhileArriving) {
  test_support::LocalServer server(pki().server);
  server.get("/big", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(api::kMaxReplyBody + 1, 'x'), "application/json");
  });
  server.get("/fits", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("\"" + std::string(api::kMaxReplyBody - 2, 'x') + "\"",
                         "application/json");
  });
  // Redirected there, the address after the redirect is the server's text.
  const std::string far = "/far/" + std::string(5000, 'a');
  server.get("/to-far", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(server.url(far));
  });
  server.get("/far/.*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(api::kMaxReplyBody + 1, 'x'), "application/json");
  });
  server.start();
  const auto c = client();
  auto big = get(c, server.url(), "/big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, Kind::Http);
  EXPECT_THAT(big.error().display(), HasSubstr("larger than 16777216 bytes"));
  auto redirected = get(c, server.url(), "/to-far");
  ASSERT_FALSE(redirected.has_value());
  const std::string far_url = server.url(far);
  // The final address after the redirect is cut to its first 256 characters and followed by its
  // full length in bytes.
  EXPECT_EQ(redirected.error().display(),
            "error reading a response body from " + far_url.substr(0, 256) + "... (" +
                std::to_string(far_url.size()) + " bytes): the body is larger than 16777216 bytes");
  auto fits = get(c, server.url(), "/fits");
  ASSERT_TRUE(fits.has_value()) << fits.error().debug();
  EXPECT_EQ(fits->size(), api::kMaxReplyBody - 2);
}

// The server accepts the connection and never answers, so only the client's 1s limit can end the
// call.
TEST(ApiRequest, ServerThatNeverAnswersEndsAtTheClientsTimeLimit) {
  RawServer server(RawServer::stall(), pki().server);
  auto result = get(client(std::nullopt, {1s}), server.url());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::Http);
  EXPECT_THAT(result.error().display(), HasSubstr("within 1000 ms"));
}

TEST(ApiRequest, HeadersAddressAndTraceLines) {
  test_support::LocalServer server(pki().server);
  server.get("/api/models-unified", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("\"list\"", "application/json");
  });
  const std::string long_name = "X-" + std::string(300, 'n');
  server.get("/long-name", [&](const httplib::Request&, httplib::Response& response) {
    response.set_header(long_name, "v");
    response.set_content("\"x\"", "application/json");
  });
  server.get("/long-value", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Long", std::string(300, 'v'));
    response.set_content("\"x\"", "application/json");
  });
  server.start();
  test_support::CapturedLog log;

  // Scheme and host, with or without "/", or a folder of its own: the path
  // replaces whatever path the base had.
  const std::string bases[] = {"https://127.0.0.1:" + std::to_string(server.port()),
                               server.url("/"), server.url("/folder/sub/"),
                               server.url("/folder?q=1")};
  for (const std::string& base : bases) EXPECT_EQ(get(client(), base).value_or("error"), "list");
  // Four bases plus these two token calls give the six requests checked below, in order; seen[4]
  // is the empty token.
  EXPECT_EQ(get(client(std::string()), server.url()).value_or("error"), "list");
  EXPECT_EQ(get(client(std::string("tok")), server.url()).value_or("error"), "list");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/models-unified");
    EXPECT_EQ(request.headers.find("Accept")->second, "application/json");
  }
  EXPECT_FALSE(seen[0].headers.contains("Authorization"));
  // The test server trims header values; the exact bytes are checked below.
  EXPECT_TRUE(seen[4].headers.contains("Authorization"));
  EXPECT_EQ(seen[5].headers.find("Authorization")->second, "Bearer tok");

  EXPECT_TRUE(log.has_line("TRACE corvane_http_api RequestHeaders:None"));
  EXPECT_TRUE(log.has_line("TRACE corvane_http_api Corvane http api is firing request: GET " +
                           server.url("/api/models-unified")));
  // The reply's trace goes to its own target, separate from the request lines above.
  const auto responses = log.messages(logging::Level::Trace, "corvane_http_api::body_extractor");
  ASSERT_FALSE(responses.empty());
  EXPECT_THAT(responses[0], StartsWith("Corvane http api got response: Response { url: \"" +
                                       server.url("/api/models-unified") + "\", status: 200, "));

  // Each header name and value in the reply's trace is the server's: each
  // is cut on its own.
  const std::pair<std::string, std::string> heads[] = {
      {"/long-name", "\"X-" + std::string(254, 'n') + "\"... (302 bytes): \"v\""},
      {"/long-value", "\"X-Long\": \"" + std::string(256, 'v') + "\"... (300 bytes)"},
  };
  for (const auto& [path, shown] : heads) {
    // Cleared per path so that exactly one reply trace belongs to this call.
    log.clear();
    EXPECT_EQ(get(client(), server.url(), path).value_or("error"), "x") << path;
    const auto traced = log.messages(logging::Level::Trace, "corvane_http_api::body_extractor");
    ASSERT_EQ(traced.size(), 1u) << path;
    EXPECT_THAT(traced[0], HasSubstr(shown)) << traced[0];
  }
}

// The raw server keeps the request head untrimmed, so the space after "Bearer" can be checked byte
// for byte.
TEST(ApiRequest, EmptyTokenIsSentAsBearerAndASpace) {
  std::string head;
  RawServer server(
      [&head](test_support::RawConnection& connection) {
        head = connection.read_request_head().value_or("");
        connection.send(reply("200 OK", "application/json", "\"x\""));
      },
      pki().server);
  ASSERT_TRUE(get(client(std::string()), server.url()).has_value());
  EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Bearer \r\n"));
}

// An empty base fails to parse before any request is fired, which the missing trace line shows.
TEST(ApiRequest, NothingIsSentForABadBaseOrAHeaderTheClientRefuses) {
  test_support::LocalServer server(pki().server);
  server.get("/.*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("\"x\"", "application/json");
  });
  server.start();
  test_support::CapturedLog log;
  const auto c = client();
  auto bad_base = get(c, "");
  ASSERT_FALSE(bad_base.has_value());
  EXPECT_EQ(bad_base.error().kind, Kind::ParseError);
  EXPECT_TRUE(log.containing("is firing request").empty());

  // NUL, LF, CR and DEL in a header value are each refused as Kind::Http errors; the empty request
  // list afterwards proves none reached the server.
  for (char byte : {'\0', '\n', '\r', '\x7f'}) {
    api::HttpApiRequest request;
    request.base_url = server.url();
    request.path = "/h";
    request.headers = std::vector<api::Header>{{"X-Extra", std::string("a") + byte + "b"}};
    auto sent = api::send_request(c, request);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, Kind::Http);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(ApiRequest, GzipBodyAndExtraHeadersReachTheServer) {
  test_support::LocalServer server(pki().server);
  server.post("/upload", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("\"posted\"", "application/json");
  });
  server.start();
  api::HttpApiRequest upload;
  upload.method = "POST";
  // The "/folder/" part of the base is dropped, so the POST still reaches /upload.
  upload.base_url = server.url("/folder/");
  upload.path = "/upload";
  // A tab and UTF-8 bytes inside a value are legal and must arrive unchanged, unlike the control
  // bytes refused above.
  upload.headers = std::vector<api::Header>{{"X-Extra", "tab\tand \xc3\xa9"}};
  upload.body = std::string(1000, 'p');
  upload.gzip = true;
  auto sent = api::send_request(client(), upload);
  ASSERT_TRUE(sent.has_value()) << sent.error().debug();
  // The raw bytes of the reply, before any reader has decoded them.
  EXPECT_EQ(sent->bytes, "\"posted\"");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Content-Encoding")->second, "gzip");
  EXPECT_EQ(seen[0].headers.find("X-Extra")->second, "tab\tand \xc3\xa9");
}

}  // namespace
}  // namespace http_requests

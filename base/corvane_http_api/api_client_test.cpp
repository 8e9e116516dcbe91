/*
 * Checks the request layer piece by piece without any network: content-type detection,
 * header-value checks, redacted debug text, client building, URL resolution, gzip packing, request
 * forming and the error texts. No test sends anything. NoTransport refuses every exchange, so each
 * client here only carries its default headers and options. Expected strings are spelled out in
 * full, so any change to a display or debug format fails here.
 */
#include "base/corvane_http_api/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace corvane_http_api {
namespace {

using Kind = HttpApiError::Kind;

// The match is a prefix test on the exact bytes. "application/jsonp" still counts as JSON, while a
// missing last letter, other letter case, a leading space or the bare "application/msgpack" each
// give UnknownContentType, whose display quotes the text as given, the empty string too.
TEST(ContentType, DecidedByTheTextsFirstBytesExactly) {
  struct Case {
    std::string text;
    std::optional<ContentType> form;
  };
  const Case cases[] = {
      {"application/json", ContentType::Json},
      {"application/json; charset=utf-8", ContentType::Json},
      {"application/jsonp", ContentType::Json},
      {"application/x-msgpack", ContentType::Msgpack},
      {"application/x-msgpack; q=1", ContentType::Msgpack},
      {"application/jso", std::nullopt},
      {"Application/JSON", std::nullopt},
      {" application/json", std::nullopt},
      {"application/msgpack", std::nullopt},
      {"text/plain", std::nullopt},
      {"", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    auto form = content_type_from_text(c.text);
    if (c.form) {
      ASSERT_TRUE(form.has_value()) << c.text;
      EXPECT_EQ(*form, *c.form) << c.text;
    } else {
      ASSERT_FALSE(form.has_value()) << c.text;
      EXPECT_EQ(form.error().kind, Kind::UnknownContentType);
      EXPECT_EQ(form.error().display(), "Unknown content type: '" + c.text + "'");
    }
  }
  // media_type gives the type without parameters, so each form's own text passes the prefix test
  // above.
  EXPECT_EQ(media_type(ContentType::Json), "application/json");
  EXPECT_EQ(media_type(ContentType::Msgpack), "application/x-msgpack");
}

// Walks all 256 byte values in the middle of an otherwise valid value. For example, 10 (newline)
// and 127 are refused, while 9 (tab), 32 and 200 are allowed.
TEST(HeaderValue, ControlBytesOtherThanTabAreRefused) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string value = "Bearer a" + std::string(1, static_cast<char>(byte)) + "b";
    const bool allowed = byte == 9 || (byte >= 32 && byte != 127);
    EXPECT_EQ(valid_header_value(value), allowed) << "byte " << byte;
  }
}

// A transport whose exchange always fails; these tests need a client to exist, never a reply.
class NoTransport : public Transport {
 public:
  std::expected<void, std::string> exchange(const WireRequest&, ReplyReceiver&) override {
    return std::unexpected("not sent");
  }
};

// The Authorization key is matched regardless of case, and only its value is hidden; other headers
// print their value quoted.
TEST(HeaderDebug, ShowsNoCredential) {
  EXPECT_EQ((Header{"Accept", "a/b"}.debug()), R"(Header { key: "Accept", value: "a/b" })");
  for (const char* key : {"Authorization", "authorization", "AUTHORIZATION"}) {
    EXPECT_EQ((Header{key, "Bearer secret"}.debug()),
              std::string("Header { key: \"") + key + "\", value: <redacted> }");
  }
}

// The counter shows when the factory runs: once per successful build, the empty token included,
// which still yields "Bearer " with a trailing space.
TEST(BuildApiClient, AuthorizationHeaderFollowsTheToken) {
  int built = 0;
  auto factory = [&] {
    ++built;
    return std::make_shared<NoTransport>();
  };
  auto none = build_api_client(std::nullopt, factory);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->default_headers().empty());

  auto empty = build_api_client(std::string(), factory);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->default_headers(), (HeaderFields{{"Authorization", "Bearer "}}));

  auto token = build_api_client(std::string("abc.def"), factory);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->default_headers(), (HeaderFields{{"Authorization", "Bearer abc.def"}}));
  EXPECT_EQ(token->options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(token->options().max_reply_body, 16u * 1024 * 1024);
  EXPECT_EQ(built, 3);

  // The newline makes "Bearer abc\ndef" an invalid header value, so the build stops before the
  // factory and the count stays 3.
  auto refused = build_api_client(std::string("abc\ndef"), factory);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "failed to parse header value");
  EXPECT_EQ(built, 3) << "no HTTP client is built for a refused token";
}

// A path beginning with "/" drops the base's path, query and fragment but keeps scheme, host and
// port. A relative path is appended after the base's last "/". Percent escapes such as %2F pass
// through unchanged.
TEST(ResolveUrl, LeadingSlashReplacesTheBasePath) {
  struct Case {
    std::string base, path, url;
  };
  const Case cases[] = {
      {"https://api.example.test", "/api/models-unified",
       "https://api.example.test/api/models-unified"},
      {"https://api.example.test/", "/api/models-unified",
       "https://api.example.test/api/models-unified"},
      {"https://api.example.test/folder/sub/", "/api/models-unified",
       "https://api.example.test/api/models-unified"},
      {"https://api.example.test/folder?a=1#top", "/api/models-unified",
       "https://api.example.test/api/models-unified"},
      {"https://api.example.test:8443/x", "/api/m?id=7",
       "https://api.example.test:8443/api/m?id=7"},
      {"https://api.example.test/folder/", "relative", "https://api.example.test/folder/relative"},
      {"http://127.0.0.1:5000", "/api/models-unified/a%2Fb/download-information",
       "http://127.0.0.1:5000/api/models-unified/a%2Fb/download-information"},
  };
  for (const Case& c : cases) {
    auto url = resolve_url(c.base, c.path);
    ASSERT_TRUE(url.has_value()) << c.base << " + " << c.path << ": " << url.error().display();
    EXPECT_EQ(*url, c.url) << c.base << " + " << c.path;
  }
  // Resolution needs no final slash on the base, but normalizing adds one.
  EXPECT_EQ(normalized_url("https://api.example.test").value(), "https://api.example.test/");
}

// An empty string, a bare host, a path alone and a scheme with no host all fail as absolute URLs;
// the error has text but no cause.
TEST(ResolveUrl, BaseThatIsNoAbsoluteUrlIsAParseError) {
  for (const char* base : {"", "api.example.test", "/api", "https://"}) {
    auto url = resolve_url(base, "/api/models-unified");
    ASSERT_FALSE(url.has_value()) << base;
    EXPECT_EQ(url.error().kind, Kind::ParseError) << base;
    EXPECT_FALSE(url.error().display().empty());
    EXPECT_FALSE(url.error().cause().has_value());
  }
}

// 5000 equal bytes must shrink under deflate, and the first 10 bytes must equal the fixed header.
TEST(Gzip, OneStreamWithTheFixedHeaderThatInflatesBack) {
  const std::string body(5000, 'x');
  auto packed = gzip_compress(body);
  ASSERT_TRUE(packed.has_value());
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  EXPECT_EQ(packed->substr(0, 10), header);
  EXPECT_LT(packed->size(), body.size());

  z_stream stream{};
  // Window bits 15 plus 16 tell zlib to expect a gzip wrapper, so this inflate checks the header
  // and trailer as well as the deflate data.
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // Sixteen spare bytes let inflate reach the stream end in one call; total_out then trims the
  // output to its real length.
  std::string out(body.size() + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(packed->data());
  stream.avail_in = static_cast<uInt>(packed->size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(out, body);
}

TEST(FireRequest, GzipBodyGetsItsContentEncodingAndTheClientsTimeLimit) {
  // ApiClientOptions{7s} sets only the timeout; max_reply_body keeps its default.
  auto client = build_api_client(
      std::string("t"), [] { return std::make_shared<NoTransport>(); },
      ApiClientOptions{std::chrono::seconds(7)});
  HttpApiRequest request;
  request.method = "POST";
  request.base_url = "https://api.example.test/";
  request.path = "/upload";
  request.headers = std::vector<Header>{{"X-One", "1"}};
  request.body = std::string("hello");
  request.gzip = true;
  auto wire = fire_request(*client, request);
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->url, "https://api.example.test/upload");
  EXPECT_EQ(wire->timeout, std::chrono::seconds(7));
  // Header order is fixed: the client's defaults first, then the request's own, then
  // Content-Encoding last.
  EXPECT_EQ(
      wire->headers,
      (HeaderFields{{"Authorization", "Bearer t"}, {"X-One", "1"}, {"Content-Encoding", "gzip"}}));
  // The compressed body is compared with a second gzip_compress of the same text, so packing must
  // give the same bytes each time.
  EXPECT_EQ(wire->body, gzip_compress("hello").value());

  // The same request again: without gzip the body goes out unchanged, and the request's own 250 ms
  // replaces the client's 7 seconds.
  request.gzip = false;
  request.timeout = std::chrono::milliseconds(250);
  wire = fire_request(*client, request);
  EXPECT_EQ(wire->body, "hello");
  EXPECT_EQ(wire->timeout, std::chrono::milliseconds(250));
}

// For most kinds the display is the bare message. UnknownContentType, AuthenticationFailure and
// BadStatusCode add a prefix. CannotCloneRequestError shows a fixed text and ignores its own.
// BadStatusCode escapes quotes in the body. Only the telemetry variant reports a cause.
TEST(HttpApiError, DisplayAndDebugTextsOfEveryVariant) {
  struct Case {
    HttpApiError error;
    std::string display, debug;
  };
  const Case cases[] = {
      {HttpApiError::of(Kind::UnknownContentType, "text/html"), "Unknown content type: 'text/html'",
       "UnknownContentType(\"text/html\")"},
      {HttpApiError::of(Kind::Http, "error sending request"), "error sending request",
       "Http(\"error sending request\")"},
      {HttpApiError::of(Kind::MsgpackEncode, "enc"), "enc", "MsgpackEncode(\"enc\")"},
      {HttpApiError::of(Kind::MsgpackDecode, "dec"), "dec", "MsgpackDecode(\"dec\")"},
      {HttpApiError::of(Kind::JsonDecode, "EOF while parsing a value at line 1 column 0"),
       "EOF while parsing a value at line 1 column 0",
       "JsonDecode(\"EOF while parsing a value at line 1 column 0\")"},
      {HttpApiError::of(Kind::AuthenticationFailure,
                        "User access token is unauthorized in our services."),
       "Authentication failed: User access token is unauthorized in our services.",
       "AuthenticationFailure(\"User access token is unauthorized in our services.\")"},
      {HttpApiError::status(404, "not \"here\""),
       "Bad status code: BadStatusCode { status: 404, body: \"not \\\"here\\\"\" }",
       "BadStatusCode(BadStatusCode { status: 404, body: \"not \\\"here\\\"\" })"},
      {HttpApiError::of(Kind::ParseError, "relative URL without a base"),
       "relative URL without a base", "ParseError(\"relative URL without a base\")"},
      {HttpApiError::of(Kind::IOError, "broken pipe"), "broken pipe", "IOError(\"broken pipe\")"},
      {HttpApiError::of(Kind::CannotCloneRequestError, ""), "expected a cloneable request",
       "CannotCloneRequestError"},
      {HttpApiError::telemetry("ide", "bad byte"),
       "Invalid value for the header telemetry field ide: bad byte",
       "InvalidHeaderTelemetryValue(InvalidHeaderTelemetryValue { telemetry_field_name: \"ide\", "
       "source: \"bad byte\" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause().has_value(), c.error.kind == Kind::InvalidHeaderTelemetryValue);
  }
}

// An absent list prints None. Otherwise each header's debug form appears comma-separated inside
// Some([...]), with quotes in values escaped.
TEST(Header, DebugForms) {
  EXPECT_EQ(headers_debug(std::nullopt), "None");
  EXPECT_EQ(
      headers_debug(std::vector<Header>{{"a", "1"}, {"b", "x\"y"}}),
      "Some([Header { key: \"a\", value: \"1\" }, Header { key: \"b\", value: \"x\\\"y\" }])");
}

}  // namespace
}  // namespace corvane_http_api

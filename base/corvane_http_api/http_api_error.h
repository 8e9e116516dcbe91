#pragma once
// The error of the web API request layer, with the display and debug texts
// that callers log.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane_http_api {

struct BadStatusCode {
  std::uint16_t status = 0;
  std::string body;

  // BadStatusCode { status: 404, body: "text" }
  std::string debug() const;
  bool operator==(const BadStatusCode&) const = default;
};

struct HttpApiError {
  enum class Kind {
    UnknownContentType,
    Http,
    MsgpackEncode,
    MsgpackDecode,
    JsonDecode,
    AuthenticationFailure,
    BadStatusCode,
    ParseError,
    IOError,
    CannotCloneRequestError,
    InvalidHeaderTelemetryValue,
  };

  Kind kind = Kind::Http;
  // The payload text: the content type, the authentication text, the field
  // name of InvalidHeaderTelemetryValue, or the wrapped error's own text.
  std::string text;
  // BadStatusCode only.
  BadStatusCode bad_status;
  // InvalidHeaderTelemetryValue only: the text of its source.
  std::string source;

  static HttpApiError of(Kind kind, std::string text) { return {kind, std::move(text), {}, {}}; }
  static HttpApiError status(std::uint16_t status, std::string body) {
    return {Kind::BadStatusCode, {}, {status, std::move(body)}, {}};
  }

  static HttpApiError telemetry(std::string field_name, std::string source_text) {
    HttpApiError error = of(Kind::InvalidHeaderTelemetryValue, std::move(field_name));
    error.source = std::move(source_text);
    return error;
  }

  std::string display() const;
  // The variant's name and its payload's debug form: Http("..."),
  // BadStatusCode(BadStatusCode { ... }), CannotCloneRequestError.
  std::string debug() const;
  // The cause's text: the source of InvalidHeaderTelemetryValue, else none.
  std::optional<std::string> cause() const;
};

const char* kind_name(HttpApiError::Kind kind);

}  // namespace corvane_http_api

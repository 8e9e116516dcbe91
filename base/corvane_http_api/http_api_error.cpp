#include "base/corvane_http_api/http_api_error.h"

#include "base/text/debug_quoted.h"

namespace corvane_http_api {

std::string BadStatusCode::debug() const {
  return "BadStatusCode { status: " + std::to_string(status) +
         ", body: " + text::debug_quoted(body) + " }";
}

const char* kind_name(HttpApiError::Kind kind) {
  using K = HttpApiError::Kind;
  switch (kind) {
    case K::UnknownContentType: return "UnknownContentType";
    case K::Http: return "Http";
    case K::MsgpackEncode: return "MsgpackEncode";
    case K::MsgpackDecode: return "MsgpackDecode";
    case K::JsonDecode: return "JsonDecode";
    case K::AuthenticationFailure: return "AuthenticationFailure";
    case K::BadStatusCode: return "BadStatusCode";
    case K::ParseError: return "ParseError";
    case K::IOError: return "IOError";
    case K::CannotCloneRequestError: return "CannotCloneRequestError";
    case K::InvalidHeaderTelemetryValue: return "InvalidHeaderTelemetryValue";
  }
  return "Http";
}

std::string HttpApiError::display() const {
  using K = Kind;
  switch (kind) {
    case K::UnknownContentType: return "Unknown content type: '" + text + "'";
    case K::AuthenticationFailure: return "Authentication failed: " + text;
    case K::BadStatusCode: return "Bad status code: " + bad_status.debug();
    case K::CannotCloneRequestError: return "expected a cloneable request";
    case K::InvalidHeaderTelemetryValue:
      return "Invalid value for the header telemetry field " + text + ": " + source;
    default: return text;
  }
}

std::string HttpApiError::debug() const {
  const std::string name = kind_name(kind);
  switch (kind) {
    case Kind::BadStatusCode: return name + "(" + bad_status.debug() + ")";
    case Kind::CannotCloneRequestError: return name;
    case Kind::InvalidHeaderTelemetryValue:
      return name +
             "(InvalidHeaderTelemetryValue { telemetry_field_name: " + text::debug_quoted(text) +
             ", source: " + text::debug_quoted(source) + " })";
    default: return name + "(" + text::debug_quoted(text) + ")";
  }
}

std::optional<std::string> HttpApiError::cause() const {
  if (kind == Kind::InvalidHeaderTelemetryValue) return source;
  return std::nullopt;
}

}  // namespace corvane_http_api

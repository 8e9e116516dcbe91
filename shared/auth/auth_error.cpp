/*
 * Builds the tagged sign-in error values and their debug texts. Each static factory sets `kind`
 * first and then fills only the field that belongs to that kind, leaving the other fields at their
 * defaults. `AuthError` wraps the cache and API errors whole, so its `debug()` nests their
 * `debug()` output inside its own, for example "FirebaseApiError(RefreshTokenExpiredError)". Every
 * switch is followed by a return for values outside the listed enumerators.
 */
#include "shared/auth/auth_error.h"

#include "base/text/debug_quoted.h"

namespace auth::firebase {
namespace {

// Gives the name printed inside "ParseIntError { kind: ... }". A value outside the four
// enumerators falls through to "InvalidDigit".
std::string_view int_error_name(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty: return "Empty";
    case IntErrorKind::InvalidDigit: return "InvalidDigit";
    case IntErrorKind::PosOverflow: return "PosOverflow";
    case IntErrorKind::NegOverflow: return "NegOverflow";
  }
  return "InvalidDigit";
}

}  // namespace

UserCredentialsCacheError UserCredentialsCacheError::of_json(const json::Error& error) {
  UserCredentialsCacheError e;
  e.kind = Kind::JsonError;
  e.json_error = error.text();
  return e;
}

UserCredentialsCacheError UserCredentialsCacheError::of_fs(mock_fs::FsError error) {
  UserCredentialsCacheError e;
  e.kind = Kind::FsError;
  e.fs = std::move(error);
  return e;
}

// `kind` decides the form. Only FsError reads `fs`, and any other kind is printed as JsonError
// with the quoted `json_error` text.
std::string UserCredentialsCacheError::debug() const {
  if (kind == Kind::FsError) return "FsError(" + fs.debug() + ")";
  return "JsonError(" + text::debug_quoted(json_error) + ")";
}

FirebaseApiError FirebaseApiError::http(std::string text) {
  FirebaseApiError e;
  e.kind = Kind::HttpError;
  e.http_error = std::move(text);
  return e;
}

FirebaseApiError FirebaseApiError::of(Kind kind) {
  FirebaseApiError e;
  e.kind = kind;
  return e;
}

// Only the active kind's fields are printed. `code` and `body` appear only for
// InvalidResponseCodeError, and `http_error` only for HttpError.
std::string FirebaseApiError::debug() const {
  switch (kind) {
    case Kind::HttpError: return "HttpError(" + text::debug_quoted(http_error) + ")";
    case Kind::InvalidResponseCodeError:
      return "InvalidResponseCodeError { code: " + std::to_string(code) +
             ", body: " + text::quote_outside(body) + " }";
    case Kind::RefreshTokenExpiredError: return "RefreshTokenExpiredError";
    case Kind::InvalidRefreshToken: return "InvalidRefreshToken";
  }
  // Reached only when `kind` holds a value outside the four enumerators.
  return "HttpError";
}

AuthError AuthError::of(Kind kind) {
  AuthError e;
  e.kind = kind;
  return e;
}

// The payload factories go through `of()`, so `kind` and its matching field are always set
// together.
AuthError AuthError::of_fs(mock_fs::FsError error) {
  AuthError e = of(Kind::MockFs);
  e.fs = std::move(error);
  return e;
}

AuthError AuthError::of_int(IntErrorKind int_kind) {
  AuthError e = of(Kind::ParseIntError);
  e.int_error = int_kind;
  return e;
}

AuthError AuthError::of_cache(firebase::UserCredentialsCacheError error) {
  AuthError e = of(Kind::UserCredentialsCacheError);
  e.cache = std::move(error);
  return e;
}

AuthError AuthError::of_api(firebase::FirebaseApiError error) {
  AuthError e = of(Kind::FirebaseApiError);
  e.api = std::move(error);
  return e;
}

// The `cache` and `api` cases delegate to the nested `debug()`, so the inner error's kind and text
// appear inside the outer name.
std::string AuthError::debug() const {
  switch (kind) {
    case Kind::MockFs: return "MockFs(" + fs.debug() + ")";
    case Kind::ParseIntError:
      return "ParseIntError(ParseIntError { kind: " + std::string(int_error_name(int_error)) +
             " })";
    case Kind::HttpError: return "HttpError(" + text::debug_quoted(http_error) + ")";
    case Kind::NoAccountError: return "NoAccountError";
    case Kind::UserCredentialsCacheError: return "UserCredentialsCacheError(" + cache.debug() + ")";
    case Kind::TimeOutOfRangeError: return "TimeOutOfRangeError";
    case Kind::FirebaseApiError: return "FirebaseApiError(" + api.debug() + ")";
  }
  // Reached only when `kind` is outside the listed enumerators.
  return "NoAccountError";
}

}  // namespace auth::firebase

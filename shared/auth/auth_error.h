#pragma once
// The errors of the sign-in code. Their debug forms are what the refresh
// thread logs, so they never carry a token.

#include <cstdint>
#include <string>

#include "base/json/error.h"
#include "base/mock_fs/fs_error.h"

namespace auth::firebase {

struct UserCredentialsCacheError {
  enum class Kind { JsonError, FsError };
  Kind kind = Kind::JsonError;
  std::string json_error;  // JsonError: the reader's or writer's text
  mock_fs::FsError fs;     // FsError

  static UserCredentialsCacheError of_json(const json::Error& error);
  static UserCredentialsCacheError of_fs(mock_fs::FsError error);
  // "JsonError(...)" or "FsError(...)"
  std::string debug() const;
};

struct FirebaseApiError {
  enum class Kind {
    HttpError,
    InvalidResponseCodeError,
    RefreshTokenExpiredError,
    InvalidRefreshToken
  };
  Kind kind = Kind::HttpError;
  std::string http_error;  // HttpError: the HTTP client's or the decoder's text
  std::uint16_t code = 0;  // InvalidResponseCodeError: the reply's status
  std::string body;        // InvalidResponseCodeError: the error body's message

  static FirebaseApiError http(std::string text);
  static FirebaseApiError of(Kind kind);
  std::string debug() const;
};

// Why a decimal text is no signed 64-bit integer.
enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };

struct AuthError {
  enum class Kind {
    MockFs,
    ParseIntError,
    HttpError,
    NoAccountError,
    UserCredentialsCacheError,
    TimeOutOfRangeError,
    FirebaseApiError,
  };
  Kind kind = Kind::NoAccountError;
  mock_fs::FsError fs;                           // MockFs
  IntErrorKind int_error = IntErrorKind::Empty;  // ParseIntError
  std::string http_error;                        // HttpError
  firebase::UserCredentialsCacheError cache;     // UserCredentialsCacheError
  firebase::FirebaseApiError api;                // FirebaseApiError

  static AuthError of(Kind kind);
  static AuthError of_fs(mock_fs::FsError error);
  static AuthError of_int(IntErrorKind kind);
  static AuthError of_cache(firebase::UserCredentialsCacheError error);
  static AuthError of_api(firebase::FirebaseApiError error);

  bool is_api(FirebaseApiError::Kind api_kind) const {
    return kind == Kind::FirebaseApiError && api.kind == api_kind;
  }
  // FirebaseApiError(RefreshTokenExpiredError), NoAccountError, ...
  std::string debug() const;
};

}  // namespace auth::firebase

#pragma once
// The signed-in user's credential records: what the token service returns,
// what the process keeps, and the signed cache file that survives a restart.
// Stored records are written as compact JSON with every optional field
// present (null when absent), so that a record read back and written again
// gives the same bytes and the same signature.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time/date_time.h"
#include "base/json/decode.h"
#include "base/mock_fs/fs_error.h"

namespace auth::firebase {

using date_time::DateTime;

// One account, keyed as the account lookup names its fields.
struct User {
  std::string local_id;                     // "localId"
  std::string email;                        // "email"
  std::optional<std::string> display_name;  // "displayName"
  std::optional<std::string> photo_url;     // "photoUrl"
  std::optional<bool> email_verified;       // "emailVerified"
  bool operator==(const User&) const = default;
};

struct IdToken {
  // Seconds of validity counted from refresh_time.
  std::int64_t expires_in = 0;
  DateTime refresh_time;
  std::string token;
  bool operator==(const IdToken&) const = default;
};

struct UserCredentials {
  IdToken id_token;
  std::string refresh_token;
  User user;
  bool operator==(const UserCredentials&) const = default;
};

struct UserCredentialsCache {
  UserCredentials user_credentials;
  DateTime time;
  std::string signature;
};

// The token endpoint's reply; every value a text.
struct IdTokenResponse {
  std::string expires_in;
  std::string token_type;
  std::string refresh_token;
  std::string id_token;
  std::string user_id;
};

struct IdTokenErrorResponseBody {
  std::uint32_t code = 0;
  std::string message;
  std::string status;
  std::string debug() const;
};

struct IdTokenErrorResponse {
  IdTokenErrorResponseBody error;
  std::string debug() const;
};

struct AccountsLookupResponse {
  std::vector<User> users;
};

// What subscribers and readers get: never holds the refresh token.
struct AuthenticatedUser {
  std::string name;
  std::string email;
  std::string token;
  std::string photo_url;
  std::string user_id;
  DateTime token_expires_at;
  bool email_verified = false;
  bool operator==(const AuthenticatedUser&) const = default;
};

std::expected<User, json::Error> json_decode(json::Node node, std::type_identity<User>);
std::expected<IdToken, json::Error> json_decode(json::Node node, std::type_identity<IdToken>);
std::expected<UserCredentials, json::Error> json_decode(json::Node node,
                                                        std::type_identity<UserCredentials>);
std::expected<UserCredentialsCache, json::Error> json_decode(
    json::Node node, std::type_identity<UserCredentialsCache>);
std::expected<IdTokenResponse, json::Error> json_decode(json::Node node,
                                                        std::type_identity<IdTokenResponse>);
std::expected<IdTokenErrorResponseBody, json::Error> json_decode(
    json::Node node, std::type_identity<IdTokenErrorResponseBody>);
std::expected<IdTokenErrorResponse, json::Error> json_decode(
    json::Node node, std::type_identity<IdTokenErrorResponse>);
std::expected<AccountsLookupResponse, json::Error> json_decode(
    json::Node node, std::type_identity<AccountsLookupResponse>);

// The instant in UTC with "Z": a fraction only when there are nanoseconds, in
// 3, 6 or 9 digits.
std::string date_time_text(const DateTime& time);

// refresh_time + expires_in, or none when the sum has no place on the clock
// (expires_in beyond what fits 64 bits of milliseconds, or a year out of range).
std::optional<DateTime> expiry_of(const IdToken& token);

// The compact JSON texts of the stored records.
std::expected<std::string, json::Error> write_user_credentials(const UserCredentials& credentials);
std::expected<std::string, json::Error> write_user_credentials_cache(
    const UserCredentialsCache& cache);

// A token whose expiry cannot be computed has already expired there.
AuthenticatedUser to_authenticated_user(UserCredentials credentials);

// SHA-256 over the credentials' JSON, the time's text and `salt`, as 64
// lower-case hexadecimal digits.
std::expected<std::string, json::Error> user_cache_signature(const UserCredentials& credentials,
                                                             const DateTime& time,
                                                             std::string_view salt);

}  // namespace auth::firebase

/*
 * Reads and writes the sign-in credential records as JSON, works out when an ID token expires, and
 * signs the credentials cache. Each `json_decode` overload builds a default record and passes
 * `read_record` a list of field readers bound to that record's members. `done()` then hands back
 * the record only if every field was read. The writers build `json::Value` objects with the same
 * keys the decoders expect, check that the value can be written, and then emit compact text.
 * `user_cache_signature` hashes that written text, so any change to `credentials_value` or
 * `date_time_text` changes every signature.
 */
#include "shared/auth/credentials.h"

#include "base/digest/sha256.h"
#include "base/json/writer.h"
#include "base/text/debug_quoted.h"

namespace auth::firebase {
namespace {

// Beyond this many seconds the milliseconds of a duration leave 64 bits.
constexpr std::int64_t kMaxExpiresIn = 9'223'372'036'854'775;
// The years -262143 to 262142, which every calendar routine of ours handles.
constexpr std::int64_t kMinUtcSeconds = -8'334'632'851'200;
constexpr std::int64_t kMaxUtcSeconds = 8'210'298'412'799;

// Wraps `read_string` as a reader that can be handed to `json::required` and `json::optional` as a
// converter.
std::expected<std::string, json::Error> text(json::Node node) {
  return json::read_string(node);
}

// A non-string node gives an invalid-type error, and a string that does not parse gives an
// invalid-value error. A parsed time is converted with `to_utc()` before it is stored.
std::expected<DateTime, json::Error> date_time(json::Node node) {
  if (!node->is_string()) return std::unexpected(json::invalid_type(node, "a date-time string"));
  auto parsed = DateTime::parse(node->get_ref<const std::string&>());
  if (!parsed) return std::unexpected(json::invalid_value(node, "a date-time string"));
  return parsed->to_utc();
}

// Takes the record by reference: it is read only after the fields were.
template <class T>
std::expected<T, json::Error> done(std::expected<void, json::Error> read, T& value) {
  // If reading failed, the error is moved out and the partly filled record is dropped.
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(value);
}

// A missing value is written as JSON null rather than leaving the key out.
json::Value optional_text(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value user_value(const User& user) {
  json::Value out = json::Value::object();
  out["localId"] = user.local_id;
  out["email"] = user.email;
  out["displayName"] = optional_text(user.display_name);
  out["photoUrl"] = optional_text(user.photo_url);
  // A missing `emailVerified` becomes a default-constructed value, not the explicit null that
  // `optional_text` writes.
  out["emailVerified"] = user.email_verified ? json::Value(*user.email_verified) : json::Value();
  return out;
}

json::Value credentials_value(const UserCredentials& credentials) {
  json::Value id_token = json::Value::object();
  // These keys are the ones the `IdToken` decoder reads. `refresh_time` goes through
  // `date_time_text`, so it reads back through `date_time`.
  id_token["expires_in"] = credentials.id_token.expires_in;
  id_token["refresh_time"] = date_time_text(credentials.id_token.refresh_time);
  id_token["token"] = credentials.id_token.token;
  json::Value out = json::Value::object();
  out["id_token"] = std::move(id_token);
  out["refresh_token"] = credentials.refresh_token;
  out["user"] = user_value(credentials.user);
  return out;
}

std::expected<std::string, json::Error> written(const json::Value& value) {
  // Writability is checked first so that a failure is returned as a `json::Error` instead of
  // reaching `write_compact`.
  if (auto writable = json::check_writable(value); !writable) {
    return std::unexpected(std::move(writable.error()));
  }
  return json::write_compact(value);
}

}  // namespace

std::string IdTokenErrorResponseBody::debug() const {
  return "IdTokenErrorResponseBody { code: " + std::to_string(code) +
         ", message: " + text::quote_outside(message) + ", status: " + text::quote_outside(status) +
         " }";
}

std::string IdTokenErrorResponse::debug() const {
  return "IdTokenErrorResponse { error: " + error.debug() + " }";
}

// `emailVerified` has no converter, so it uses the library's default reader for its type, while
// the text fields go through `text`.
std::expected<User, json::Error> json_decode(json::Node node, std::type_identity<User>) {
  User u;
  return done(json::read_record(node, "User",
                                {json::required("localId", u.local_id, text),
                                 json::required("email", u.email, text),
                                 json::optional("displayName", u.display_name, text),
                                 json::optional("photoUrl", u.photo_url, text),
                                 json::optional("emailVerified", u.email_verified)}),
              u);
}

// `expires_in` is read with the default reader into the record's integer field. Compare
// `IdTokenResponse` below, which reads it as text.
std::expected<IdToken, json::Error> json_decode(json::Node node, std::type_identity<IdToken>) {
  IdToken t;
  return done(json::read_record(node, "IdToken",
                                {json::required("expires_in", t.expires_in),
                                 json::required("refresh_time", t.refresh_time, date_time),
                                 json::required("token", t.token, text)}),
              t);
}

std::expected<UserCredentials, json::Error> json_decode(json::Node node,
                                                        std::type_identity<UserCredentials>) {
  UserCredentials c;
  return done(json::read_record(node, "UserCredentials",
                                {json::required("id_token", c.id_token),
                                 json::required("refresh_token", c.refresh_token, text),
                                 json::required("user", c.user)}),
              c);
}

std::expected<UserCredentialsCache, json::Error> json_decode(
    json::Node node, std::type_identity<UserCredentialsCache>) {
  UserCredentialsCache c;
  return done(json::read_record(node, "UserCredentialsCache",
                                {json::required("user_credentials", c.user_credentials),
                                 json::required("time", c.time, date_time),
                                 json::required("signature", c.signature, text)}),
              c);
}

// Every field here, `expires_in` included, must be a JSON string.
std::expected<IdTokenResponse, json::Error> json_decode(json::Node node,
                                                        std::type_identity<IdTokenResponse>) {
  IdTokenResponse r;
  return done(json::read_record(node, "IdTokenResponse",
                                {json::required("expires_in", r.expires_in, text),
                                 json::required("token_type", r.token_type, text),
                                 json::required("refresh_token", r.refresh_token, text),
                                 json::required("id_token", r.id_token, text),
                                 json::required("user_id", r.user_id, text)}),
              r);
}

// `code` is read with the default reader, while `message` and `status` must be strings.
std::expected<IdTokenErrorResponseBody, json::Error> json_decode(
    json::Node node, std::type_identity<IdTokenErrorResponseBody>) {
  IdTokenErrorResponseBody b;
  return done(
      json::read_record(node, "IdTokenErrorResponseBody",
                        {json::required("code", b.code), json::required("message", b.message, text),
                         json::required("status", b.status, text)}),
      b);
}

std::expected<IdTokenErrorResponse, json::Error> json_decode(
    json::Node node, std::type_identity<IdTokenErrorResponse>) {
  IdTokenErrorResponse r;
  return done(json::read_record(node, "IdTokenErrorResponse", {json::required("error", r.error)}),
              r);
}

// `users` is required, so a reply without it fails to decode.
std::expected<AccountsLookupResponse, json::Error> json_decode(
    json::Node node, std::type_identity<AccountsLookupResponse>) {
  AccountsLookupResponse r;
  return done(json::read_record(node, "AccountsLookupResponse", {json::required("users", r.users)}),
              r);
}

std::string date_time_text(const DateTime& time) {
  return time.to_utc_string();
}

// Both bounds are checked before the addition so the sum stays within 64 bits. For example, a
// refresh time of 1,000,000 UTC seconds with 500 nanoseconds plus an `expires_in` of 3600 gives
// 1,003,600 seconds, still with 500 nanoseconds. An `expires_in` of 10^16 gives `nullopt`.
std::optional<DateTime> expiry_of(const IdToken& token) {
  if (token.expires_in > kMaxExpiresIn || token.expires_in < -kMaxExpiresIn) return std::nullopt;
  const std::int64_t seconds = token.refresh_time.utc_seconds() + token.expires_in;
  // A sum outside the calendar range gives `nullopt` instead of a time the date routines cannot
  // handle.
  if (seconds < kMinUtcSeconds || seconds > kMaxUtcSeconds) return std::nullopt;
  return DateTime::from_utc(seconds, token.refresh_time.nanos());
}

std::expected<std::string, json::Error> write_user_credentials(const UserCredentials& credentials) {
  return written(credentials_value(credentials));
}

std::expected<std::string, json::Error> write_user_credentials_cache(
    const UserCredentialsCache& cache) {
  json::Value out = json::Value::object();
  out["user_credentials"] = credentials_value(cache.user_credentials);
  out["time"] = date_time_text(cache.time);
  out["signature"] = cache.signature;
  return written(out);
}

// The credentials are taken by value so their strings can be moved out. The expiry falls back to
// the refresh time when `expiry_of` finds it unrepresentable.
AuthenticatedUser to_authenticated_user(UserCredentials credentials) {
  AuthenticatedUser out;
  out.token_expires_at =
      expiry_of(credentials.id_token).value_or(credentials.id_token.refresh_time);
  // This must run before the next line, which moves `email` out. Otherwise the name fallback would
  // read a moved-from string.
  out.name = credentials.user.display_name.value_or(credentials.user.email);
  out.email = std::move(credentials.user.email);
  out.token = std::move(credentials.id_token.token);
  // A missing photo becomes an empty string, and a missing `emailVerified` becomes false.
  out.photo_url = credentials.user.photo_url.value_or("");
  out.user_id = std::move(credentials.user.local_id);
  out.email_verified = credentials.user.email_verified.value_or(false);
  return out;
}

// The hash input is the compact credentials JSON, the time text and the salt joined with no
// separators. A write error is returned instead of a hash.
std::expected<std::string, json::Error> user_cache_signature(const UserCredentials& credentials,
                                                             const DateTime& time,
                                                             std::string_view salt) {
  auto json_text = write_user_credentials(credentials);
  if (!json_text) return std::unexpected(std::move(json_text.error()));
  return digest::sha256_hex(*json_text + date_time_text(time) + std::string(salt));
}

}  // namespace auth::firebase

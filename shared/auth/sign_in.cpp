/*
 * Keeps the signed-in user's credentials. It loads them at start-up from the signed cache file or
 * through the stored refresh token, renews the id token on a ticker's thread and on demand, and
 * tells subscribers of each change. Changes go through send_to_writer, whose single writer thread
 * sets the slot, bumps generation_, rewrites or removes the cache file, and then sends each
 * subscriber any state newer than the one it has seen. Readers take snapshots under slot_mutex_.
 */
#include "shared/auth/sign_in.h"

#include <limits>
#include <system_error>

#include "base/analytics-event/publish.h"
#include "base/corvane_http_api/config.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/mock_fs/atomic_write.h"
#include "base/panic/panic.h"
#include "base/platform/files.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "shared/http_requests/shared_client.h"

namespace auth::firebase {
namespace {

using analytics_event::AnalyticsEvent;

DateTime system_now() {
  return DateTime::from_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::expected<void, mock_fs::FsError> write_owner_only(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  // Written through the shared atomic-write gate, with access for the owner only.
  return mock_fs::atomic_write(mock_fs::atomic_writes_gate(), path, bytes, true,
                               mock_fs::FileAccess::OwnerOnly);
}

void publish(AnalyticsEvent event) {
  analytics_event::publish_analytics_event(std::move(event));
}

}  // namespace

std::string_view caller_context_name(CallerContext context) {
  switch (context) {
    case CallerContext::refresh_id_token_now: return "refresh_id_token_now";
    case CallerContext::load_user_with_refresh_token: return "load_user_with_refresh_token";
    case CallerContext::unload_user: return "unload_user";
    case CallerContext::unload_refresh_token: return "unload_refresh_token";
  }
  // Reached only for a value outside the enumerators.
  return "refresh_id_token_now";
}

std::chrono::seconds refresh_interval(const std::optional<defaults::Parameter>& flag) {
  if (!flag) return kDefaultRefreshInterval;
  const json::Value& value = flag->value;
  std::uint64_t seconds = 0;
  // Only JSON integers count: a non-negative signed value is taken as unsigned, and anything else
  // falls back to the default.
  if (value.is_number_unsigned()) {
    seconds = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    seconds = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return kDefaultRefreshInterval;
  }
  // Values above INT64_MAX seconds are clamped, then raised to at least kMinRefreshInterval, so 0
  // or 59 gives 60 s.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::max(kMinRefreshInterval,
                  std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest))));
}

std::expected<std::int64_t, IntErrorKind> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(IntErrorKind::InvalidDigit);
  }
  // Accumulated on the negative side, which holds one more value.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntErrorKind::InvalidDigit);
    const int digit = c - '0';
    // Checks that value * 10 - digit stays at or above INT64_MIN before computing it. With value
    // -922337203685477580, digit 8 gives the bound -922337203685477580 and passes, reaching
    // INT64_MIN. Digit 9 gives -922337203685477579 (division truncates toward zero), and the value
    // is below that, so overflow is reported.
    if (value < (kMin + digit) / 10) {
      return std::unexpected(negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow);
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The positive side cannot hold -INT64_MIN, so "9223372036854775808" ends here.
  if (value == kMin) return std::unexpected(IntErrorKind::PosOverflow);
  return -value;
}

bool is_blank(std::string_view text) {
  // Text that is not UTF-8 is never blank; empty text is blank because the loop does not run.
  if (!text::is_valid_utf8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    // decode_utf8 advances pos past each code point, which is what moves the loop forward.
    if (!text::is_white_space(text::decode_utf8(text, pos))) return false;
  }
  return true;
}

bool id_token_needs_refresh(const IdToken& token, const DateTime& now) {
  const auto expiry = expiry_of(token);
  // A token whose expiry cannot be computed is always due; any other token stays good up to and
  // including its expiry instant.
  return !expiry || now > *expiry;
}

std::expected<IdToken, AuthError> build_id_token(const IdTokenResponse& reply,
                                                 const DateTime& now) {
  auto expires_in = parse_i64(reply.expires_in);
  if (!expires_in) return std::unexpected(AuthError::of_int(expires_in.error()));
  // refresh_time is the local time the reply was handled, not a time taken from the service.
  return IdToken{*expires_in, now, reply.id_token};
}

// Every hook left empty gets a default, so later code calls the hooks without checks; only the
// file system must be given.
SignIn::SignIn(SignInEnvironment environment) : env_(std::move(environment)) {
  if (!env_.fs) panic_support::panic("the sign-in was given no file system");
  if (!env_.now) env_.now = system_now;
  if (!env_.make_client) {
    env_.make_client = [] {
      return http_requests::HttpClient::build(http_requests::ClientOptions{
          corvane_http_api::config::build_client_config(), http_requests::default_timeouts()});
    };
  }
  if (!env_.experiment_flag)
    env_.experiment_flag = [](std::string_view) { return std::optional<defaults::Parameter>(); };
  if (!env_.startup_finished) env_.startup_finished = [] {};
  if (!env_.make_ticker) {
    env_.make_ticker = [](std::chrono::seconds interval) -> std::shared_ptr<RefreshTicker> {
      return std::make_shared<IntervalTicker>(interval);
    };
  }
}

SignIn::~SignIn() {
  {
    // The ticker is closed first, so the refresh thread's wait returns false and the thread can be
    // joined. Resetting writer_ drops the sender, after which the writer's recv loop can end and
    // its thread is joined.
    std::lock_guard lock(ticker_mutex_);
    if (ticker_) ticker_->close();
  }
  if (refresh_thread_.joinable()) refresh_thread_.join();
  writer_.reset();
  if (writer_thread_.joinable()) writer_thread_.join();
}

// ---- files ----

std::expected<std::filesystem::path, UserCredentialsCacheError> SignIn::user_cache_path() const {
  // Both paths fail when the file system has no config directory.
  auto dir = env_.fs->config_dir();
  if (!dir) return std::unexpected(UserCredentialsCacheError::of_fs(std::move(dir.error())));
  return *dir / kUserCacheFileName;
}

std::expected<std::filesystem::path, AuthError> SignIn::refresh_token_path() const {
  auto dir = env_.fs->config_dir();
  if (!dir) return std::unexpected(AuthError::of_fs(std::move(dir.error())));
  return *dir / kRefreshTokenFileName;
}

std::expected<std::string, mock_fs::FsError> SignIn::read_refresh_token(
    const std::filesystem::path& path) const {
  auto bytes = env_.fs->read(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Bytes that are not UTF-8 fail as an FsError holding the bytes and what validate_utf8 reported.
  if (auto bad = text::validate_utf8(*bytes)) {
    return std::unexpected(mock_fs::FsError::invalid_utf8(std::move(*bytes), *bad));
  }
  return std::move(*bytes);
}

std::expected<void, AuthError> SignIn::write_refresh_token(std::string_view token) const {
  auto path = refresh_token_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto written = write_owner_only(*path, token); !written) {
    return std::unexpected(AuthError::of_fs(std::move(written.error())));
  }
  return {};
}

std::expected<std::string, UserCredentialsCacheError> SignIn::signature(
    const UserCredentials& credentials, const DateTime& time) const {
  auto signed_text = user_cache_signature(credentials, time, env_.settings.signing_salt);
  if (!signed_text) return std::unexpected(UserCredentialsCacheError::of_json(signed_text.error()));
  return std::move(*signed_text);
}

// ---- the slot, the writer and the subscribers ----

SignIn::Snapshot SignIn::snapshot() const {
  std::shared_lock lock(slot_mutex_);
  return Snapshot{slot_, generation_};
}

std::optional<UserCredentials> SignIn::credentials() const {
  return snapshot().credentials;
}

void SignIn::send_to_writer(std::optional<UserCredentials> message) {
  // The channel and the writer thread are made on first use, and only once; a failed spawn panics.
  std::call_once(writer_once_, [this] {
    auto [sender, receiver] = async_world::unbounded_channel<std::optional<UserCredentials>>();
    try {
      writer_thread_ = std::thread([this, messages = std::move(receiver)]() mutable {
        panic_support::run_catching_panics([&] { writer_thread(std::move(messages)); });
      });
    } catch (const std::system_error& e) {
      panic_support::panic(std::string("failed to spawn thread: ") + e.what());
    }
    writer_.emplace(std::move(sender));
  });
  // A failed send is ignored.
  if (writer_) (void)writer_->send(std::move(message));
}

void SignIn::writer_thread(async_world::Receiver<std::optional<UserCredentials>> messages) {
  // Messages are applied one at a time, in send order. An inner empty value means signed out; an
  // empty recv ends the loop.
  for (auto message = messages.recv(); message; message = messages.recv()) apply(*message);
}

void SignIn::apply(const std::optional<UserCredentials>& message) {
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(slot_mutex_);
    // The generation is bumped under the same lock as the slot, so every snapshot pairs a state
    // with its number.
    slot_ = message;
    generation = ++generation_;
  }
  // Every failure below is dropped: the slot and the subscribers follow the
  // message whatever becomes of the file.
  if (!message) {
    // Signing out deletes the cache file; a signed-in state rewrites it, signed over the current
    // time.
    if (auto dir = env_.fs->config_dir()) (void)platform::remove_file(*dir / kUserCacheFileName);
  } else if (auto path = user_cache_path()) {
    const DateTime now = env_.now();
    if (auto sig = signature(*message, now)) {
      if (auto text = write_user_credentials_cache({*message, now, std::move(*sig)})) {
        (void)write_owner_only(*path, *text);
      }
    }
  }
  std::lock_guard lock(subscribers_mutex_);
  for (Subscriber& subscriber : subscribers_) {
    // A subscriber that started from this state or a later one has it.
    if (subscriber.seen >= generation) continue;
    subscriber.seen = generation;
    std::optional<AuthenticatedUser> user;
    if (message) user = to_authenticated_user(*message);
    (void)subscriber.sender.send(std::move(user));
  }
  // Kept under subscribers_mutex_; wait_for_user_change compares it to learn whether it missed
  // this broadcast.
  broadcast_generation_ = generation;
}

void SignIn::wait_for_user_change(UserChangeSender subscriber) {
  std::uint64_t seen = 0;
  // The first message is the current user, sent before the subscriber joins the list, and seen
  // receives its generation. A subscriber whose send fails is never added.
  if (!subscriber.send(current_user(&seen, {}))) return;
  std::lock_guard lock(subscribers_mutex_);
  // A change that the writer sent out since the first message was taken
  // would otherwise be lost: this subscriber was not on the list yet.
  if (broadcast_generation_ > seen) {
    Snapshot now = snapshot();
    seen = now.generation;
    std::optional<AuthenticatedUser> user;
    if (now.credentials) user = to_authenticated_user(std::move(*now.credentials));
    if (!subscriber.send(std::move(user))) return;
  }
  // From here on, apply sends this subscriber every state later than seen.
  subscribers_.push_back(Subscriber{std::move(subscriber), seen});
}

// ---- the token service ----

std::expected<http_requests::HttpClient*, std::string> SignIn::client() {
  // The client is built at most once; a failure is kept, and every later call reports it.
  std::call_once(client_once_, [this] {
    auto built = env_.make_client();
    if (built) {
      client_ = std::move(*built);
    } else {
      client_error_ = std::move(built.error());
    }
  });
  if (!client_) return std::unexpected("the sign-in client could not be built: " + client_error_);
  return client_.get();
}

std::string SignIn::endpoint(std::string_view path) const {
  // The origin, the path and the key as a query parameter, joined without escaping.
  return env_.settings.token_service_origin + std::string(path) +
         "?key=" + env_.settings.web_api_key;
}

std::expected<http_requests::Response, FirebaseApiError> SignIn::post_json(
    std::string_view path, const json::Value& body, const http_requests::LateDeadline& deadline) {
  auto request = http_requests::Request::post(endpoint(path), json::write_compact(body));
  request.headers.add("Content-Type", "application/json");
  // The client's time-out bounds the wait for the head, then, afresh, the
  // reading of the body; a trickling reply cannot hold a sign-in call longer.
  request.deadline = http_requests::Deadline::HeadThenBody;
  // The caller's late deadline can also end the call, even when it is set after the request has
  // started, as the deadline test shows.
  request.late_deadline = deadline;
  auto sign_in_client = client();
  if (!sign_in_client) return std::unexpected(FirebaseApiError::http(sign_in_client.error()));
  auto reply = (*sign_in_client)->send(request);
  if (!reply) return std::unexpected(FirebaseApiError::http(reply.error().text()));
  return std::move(*reply);
}

std::expected<IdTokenResponse, FirebaseApiError> SignIn::post_refresh_token(
    const std::string& refresh_token, CallerContext context,
    const http_requests::LateDeadline& deadline) {
  // A blank refresh token is refused without contacting the service.
  if (is_blank(refresh_token)) {
    CV_ERROR(kApiTarget, "Attempted to post id token with empty refresh token");
    publish(AnalyticsEvent("Empty Refresh Token Error"));
    return std::unexpected(FirebaseApiError::of(FirebaseApiError::Kind::InvalidRefreshToken));
  }
  json::Value body = json::Value::object();
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = refresh_token;
  auto reply = post_json(kTokenPath, body, deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const int status = reply->head.status;
  // Any 2xx reply must read as an IdTokenResponse and any other status as an IdTokenErrorResponse;
  // a reply that does not read fails with the decoding error.
  if (status >= 200 && status <= 299) {
    auto parsed = json::decode_text<IdTokenResponse>(reply->body);
    if (!parsed) {
      return std::unexpected(
          FirebaseApiError::http("error decoding response body: " + parsed.error().text()));
    }
    return std::move(*parsed);
  }
  auto failure = json::decode_text<IdTokenErrorResponse>(reply->body);
  if (!failure) {
    return std::unexpected(
        FirebaseApiError::http("error decoding response body: " + failure.error().text()));
  }
  CV_ERROR(kApiTarget, "Post Id Token Failed {}", failure->debug());
  // A TOKEN_EXPIRED message signs the user out and returns RefreshTokenExpiredError, which
  // refresh_pass and current_user treat as the end of the session. No Post Id Token Failed event
  // is published in that case.
  if (failure->error.message == "TOKEN_EXPIRED") {
    sign_out_expired(failure->error.code, context);
    return std::unexpected(FirebaseApiError::of(FirebaseApiError::Kind::RefreshTokenExpiredError));
  }
  // The service's text is cut as in the log line: the event, its POST and
  // its Trace line stay small whatever the service sent.
  publish(AnalyticsEvent("Post Id Token Failed")
              .with_property("error_code", std::to_string(failure->error.code))
              .with_property("error_message", text::cut_outside(failure->error.message)));
  FirebaseApiError error = FirebaseApiError::of(FirebaseApiError::Kind::InvalidResponseCodeError);
  // The error keeps the HTTP status and the service's message in full, uncut.
  error.code = static_cast<std::uint16_t>(status);
  error.body = failure->error.message;
  return std::unexpected(std::move(error));
}

void SignIn::sign_out_expired(std::uint32_t error_code, CallerContext context) {
  (void)remove_refresh_token(CallerContext::unload_refresh_token);
  {
    std::unique_lock lock(slot_mutex_);
    // The slot is emptied at once, and then the writer stores the same credentials with the
    // refresh token cleared. Once that id token is due, current_user sees the blank refresh token
    // and returns none without calling the service. An empty slot sends none, which signs out.
    std::optional<UserCredentials> taken = std::move(slot_);
    slot_.reset();
    ++generation_;
    if (taken) taken->refresh_token.clear();
    // Sent under the lock, so that no other change slips in between.
    send_to_writer(std::move(taken));
  }
  publish(AnalyticsEvent("Firebase Refresh Token Expired")
              .with_property("error_code", std::to_string(error_code))
              .with_property("caller_context", caller_context_name(context)));
}

std::expected<AccountsLookupResponse, FirebaseApiError> SignIn::lookup_account(
    const std::string& id_token) {
  json::Value body = json::Value::object();
  body["id_token"] = id_token;
  // Called with the default deadline argument, so only the client's time-outs bound the lookup.
  auto reply = post_json(kAccountsLookupPath, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The status is not looked at: an error reply fails for lack of "users".
  auto parsed = json::decode_text<AccountsLookupResponse>(reply->body);
  if (!parsed) {
    return std::unexpected(
        FirebaseApiError::http("error decoding response body: " + parsed.error().text()));
  }
  return std::move(*parsed);
}

std::optional<UserCredentials> SignIn::load_user_with_refresh_token() {
  // Any step's failure ends the load with none and leaves the slot as it was.
  auto path = refresh_token_path();
  if (!path) return std::nullopt;
  auto stored = read_refresh_token(*path);
  if (!stored) return std::nullopt;
  auto reply = post_refresh_token(*stored, CallerContext::load_user_with_refresh_token);
  if (!reply) return std::nullopt;
  auto id_token = build_id_token(*reply, env_.now());
  if (!id_token) return std::nullopt;
  auto account = lookup_account(id_token->token);
  // The first account of the lookup is taken; an empty list means no user.
  if (!account || account->users.empty()) return std::nullopt;
  UserCredentials credentials{std::move(*id_token), *stored, std::move(account->users.front())};
  send_to_writer(credentials);
  (void)write_refresh_token(*stored);
  return credentials;
}

std::expected<void, AuthError> SignIn::remove_refresh_token(CallerContext context) {
  // The event is published before the path is known, so it goes out even when the removal fails.
  publish(AnalyticsEvent("Remove Refresh Token")
              .with_property("caller_context", caller_context_name(context)));
  auto path = refresh_token_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto removed = platform::remove_file(*path); !removed) {
    return std::unexpected(AuthError::of_fs(mock_fs::FsError::from_io(removed.error())));
  }
  return {};
}

// ---- start-up, refresh and access ----

std::expected<UserCredentials, AuthError> SignIn::cached_credentials() {
  auto path = user_cache_path();
  if (!path) return std::unexpected(AuthError::of_cache(std::move(path.error())));
  // The cache file is read with the same UTF-8 check as the refresh token file.
  auto text = read_refresh_token(*path);
  if (!text) return std::unexpected(AuthError::of_fs(std::move(text.error())));
  auto cache = json::decode_text<UserCredentialsCache>(*text);
  if (!cache) {
    return std::unexpected(AuthError::of_cache(UserCredentialsCacheError::of_json(cache.error())));
  }
  auto expected_signature = signature(cache->user_credentials, cache->time);
  if (!expected_signature) return std::unexpected(AuthError::of_cache(expected_signature.error()));
  // A file that another key signed, or that was edited, is not trusted.
  if (*expected_signature != cache->signature) {
    return std::unexpected(AuthError::of(AuthError::Kind::UserCredentialsCacheError));
  }
  const DateTime now = env_.now();
  // A cache older than kCacheMaxAge past its own signed time is refused, and so is one whose id
  // token is due. Both return TimeOutOfRangeError, and start-up then falls back to the refresh
  // token.
  const DateTime stale_at =
      DateTime::from_utc(cache->time.utc_seconds() + kCacheMaxAge.count(), cache->time.nanos());
  // A now equal to stale_at already counts as stale.
  if (!(now < stale_at))
    return std::unexpected(AuthError::of(AuthError::Kind::TimeOutOfRangeError));
  if (id_token_needs_refresh(cache->user_credentials.id_token, now)) {
    return std::unexpected(AuthError::of(AuthError::Kind::TimeOutOfRangeError));
  }
  return std::move(cache->user_credentials);
}

void SignIn::start_user_credentials() {
  // No other client stands in for the sign-in client: without it this
  // thread ends here, nothing is loaded, and the engine runs signed out.
  if (auto sign_in_client = client(); !sign_in_client) panic_support::panic(sign_in_client.error());
  if (auto cached = cached_credentials()) {
    // A valid cache is adopted without contacting the service, and its refresh token rewrites the
    // token file.
    send_to_writer(*cached);
    (void)write_refresh_token(cached->refresh_token);
  } else {
    (void)load_user_with_refresh_token();
  }
  // The interval is read once here; the running ticker keeps it.
  const auto interval = refresh_interval(env_.experiment_flag(kRefreshIntervalFlag));
  {
    std::lock_guard lock(ticker_mutex_);
    // A second start-up panics rather than start a second refresh thread.
    if (refresh_thread_.joinable()) panic_support::panic("the sign-in start-up ran twice");
    ticker_ = env_.make_ticker(interval);
    try {
      // The thread holds its own reference to the ticker.
      refresh_thread_ = std::thread([this, ticker = ticker_] {
        panic_support::run_catching_panics([&] { refresh_thread(ticker); });
      });
    } catch (const std::system_error&) {
      panic_support::panic("failed to spawn thread");
    }
  }
  // Called only after the refresh thread exists.
  env_.startup_finished();
}

void SignIn::refresh_thread(const std::shared_ptr<RefreshTicker>& ticker) {
  while (ticker->wait()) refresh_pass();
}

void SignIn::refresh_pass() {
  // With no user in the slot, each pass tries the stored refresh token again, so a load that
  // failed at start-up can still succeed later.
  std::optional<UserCredentials> credentials = snapshot().credentials;
  if (!credentials) credentials = load_user_with_refresh_token();
  if (!credentials) return;
  // Each pass renews the id token whether or not it is due.
  auto renewed = refresh_credentials(*credentials);
  if (renewed) return;
  if (renewed.error().is_api(FirebaseApiError::Kind::RefreshTokenExpiredError)) {
    clear_expired_user();
    return;
  }
  // Other failures are only logged; the next tick tries again with the same credentials.
  CV_ERROR(kTarget, "Failed to refresh id token {}", renewed.error().debug());
}

void SignIn::clear_expired_user() {
  CV_WARN(kTarget, "Firebase refresh token expired. Clearing...");
  (void)remove_refresh_token(CallerContext::unload_user);
  // Sending none removes the cache file and tells subscribers the user is gone.
  send_to_writer(std::nullopt);
}

std::expected<IdToken, AuthError> SignIn::refresh_credentials(
    const UserCredentials& credentials, const http_requests::LateDeadline& deadline) {
  auto reply =
      post_refresh_token(credentials.refresh_token, CallerContext::refresh_id_token_now, deadline);
  if (!reply) return std::unexpected(AuthError::of_api(std::move(reply.error())));
  auto id_token = build_id_token(*reply, env_.now());
  if (!id_token) return std::unexpected(std::move(id_token.error()));
  // The new token is stored with the refresh token and account it was given.
  send_to_writer(UserCredentials{*id_token, credentials.refresh_token, credentials.user});
  return std::move(*id_token);
}

std::optional<AuthenticatedUser> SignIn::current_user(std::uint64_t* generation,
                                                      const http_requests::LateDeadline& deadline) {
  Snapshot taken = snapshot();
  if (generation) *generation = taken.generation;
  if (!taken.credentials) return std::nullopt;
  UserCredentials& credentials = *taken.credentials;
  // Only a due id token leads to a call; otherwise the snapshot is returned as it is.
  if (id_token_needs_refresh(credentials.id_token, env_.now())) {
    // Without a refresh token a due id token has no way back: asking the
    // service would only fail, log and publish again on every call.
    if (is_blank(credentials.refresh_token)) return std::nullopt;
    // Once the deadline has passed, no renewal starts and the due token is returned.
    if (http_requests::has_passed(deadline)) return to_authenticated_user(std::move(credentials));
    auto renewed = refresh_credentials(credentials, deadline);
    // On success the new token is returned at once, before the writer has stored it. A failure
    // other than an expired refresh token also returns the due token.
    if (renewed) {
      credentials.id_token = std::move(*renewed);
    } else if (renewed.error().is_api(FirebaseApiError::Kind::RefreshTokenExpiredError)) {
      clear_expired_user();
      return std::nullopt;
    }
  }
  return to_authenticated_user(std::move(credentials));
}

std::optional<AuthenticatedUser> SignIn::current_user_credentials(
    const http_requests::LateDeadline& deadline) {
  // No generation is wanted here.
  return current_user(nullptr, deadline);
}

}  // namespace auth::firebase

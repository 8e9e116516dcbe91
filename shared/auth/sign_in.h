#pragma once
// The signed-in user over the life of the process.
//
// Policy: every change of the user passes through one writer thread, which
// replaces the credentials slot, rewrites or deletes the signed cache file
// and then tells every subscriber, one message at a time in sending order.
// At start the user comes back from the cache file when it is authentic, at
// most 7 days old and its id token is not due; otherwise from the stored
// refresh token. A refresh thread renews the id token on every tick and
// clears the user when the token service says the refresh token has expired;
// current_user_credentials renews a due token on the spot and clears the
// user the same way. Nothing here logs a token or an e-mail address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async_world/channel.h"
#include "base/mock_fs/file_system.h"
#include "shared/auth/auth_error.h"
#include "shared/auth/credentials.h"
#include "shared/auth/refresh_ticker.h"
#include "shared/defaults/parameter.h"
#include "shared/http_requests/client.h"

namespace auth::firebase {

inline constexpr const char* kTarget = "auth::firebase";
inline constexpr const char* kApiTarget = "auth::firebase::api";
inline constexpr const char* kUserCacheFileName = ".user_cache_v2";
inline constexpr const char* kRefreshTokenFileName = ".refresh_token_v2";
inline constexpr const char* kRefreshIntervalFlag = "id_token_refresh_interval_seconds";
inline constexpr std::chrono::seconds kDefaultRefreshInterval{1200};
// A remote interval below this would have the thread post without pause.
inline constexpr std::chrono::seconds kMinRefreshInterval{60};
inline constexpr std::chrono::seconds kCacheMaxAge{604800};
inline constexpr std::chrono::seconds kSignInTimeout{30};
inline constexpr const char* kTokenPath = "/firebase/token/v1/token";
inline constexpr const char* kAccountsLookupPath = "/firebase/api/v1/accounts:lookup";

// The program's fixed values, kept as settings so that none of them is a
// literal spread through the code, and tests point them elsewhere.
struct SignInSettings {
  // Scheme and host of the token service; it does not follow the web API
  // base address or its override.
  std::string token_service_origin = "https://api.corvane.com";
  // The web API key, sent as the query parameter "key".
  std::string web_api_key = "CvWebKey0-7Hq2Lm9Xp4Rt8Zd3Nf6Sb1Gj5Kw0Y";
  // Mixed into the cache file's signature.
  std::string signing_salt = "qvtkzmwr";
};

enum class CallerContext : std::uint8_t {
  refresh_id_token_now = 0,
  load_user_with_refresh_token = 1,
  unload_user = 2,
  unload_refresh_token = 3,
};
std::string_view caller_context_name(CallerContext context);

// What the sign-in reaches outside itself; `fs` is required, and unset other
// members take the program's own (the system clock, the current TLS
// settings, the active experiment, the process event).
struct SignInEnvironment {
  // Required; must outlive the SignIn.
  const mock_fs::FileSystem* fs = nullptr;
  std::function<DateTime()> now;
  SignInSettings settings;
  // Builds the sign-in client on first use, or gives the builder's error.
  std::function<std::expected<std::unique_ptr<http_requests::HttpClient>, std::string>()>
      make_client;
  std::function<std::optional<defaults::Parameter>(std::string_view)> experiment_flag;
  // Called when the start-up has started the refresh thread.
  std::function<void()> startup_finished;
  // The refresh thread's ticker for an interval.
  std::function<std::shared_ptr<RefreshTicker>(std::chrono::seconds)> make_ticker;
};

using UserChangeSender = async_world::Sender<std::optional<AuthenticatedUser>>;

// The interval of the remote setting: a non-negative JSON integer (at least
// 60 seconds), else 1200 seconds.
std::chrono::seconds refresh_interval(const std::optional<defaults::Parameter>& flag);

// "+3600" and "-5" read; anything else but one sign and digits fails.
std::expected<std::int64_t, IntErrorKind> parse_i64(std::string_view text);

// Empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

// The token is due when now lies strictly after its expiry; a token whose
// expiry cannot be computed is due.
bool id_token_needs_refresh(const IdToken& token, const DateTime& now);

std::expected<IdToken, AuthError> build_id_token(const IdTokenResponse& reply, const DateTime& now);

class SignIn {
 public:
  explicit SignIn(SignInEnvironment environment);
  // Closes the refresh ticker and ends the threads (the process's one is
  // never destroyed).
  ~SignIn();
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // The body of the auth start-up thread: the user from the cache or the
  // stored refresh token, then the refresh thread. When the sign-in client
  // cannot be built it panics with the builder's error before anything else.
  void start_user_credentials();
  // The current user, renewing a due id token first. A renewal ends by
  // `deadline` once that is set, and none begins after it has passed: the
  // user then comes with the due token.
  std::optional<AuthenticatedUser> current_user_credentials(
      const http_requests::LateDeadline& deadline = {});
  // Sends the current user (or none) to `subscriber`, then every change the
  // writer handles after that state. A change handled while subscribing is
  // not lost.
  void wait_for_user_change(UserChangeSender subscriber);

  std::expected<IdToken, AuthError> refresh_credentials(
      const UserCredentials& credentials, const http_requests::LateDeadline& deadline = {});
  std::expected<IdTokenResponse, FirebaseApiError> post_refresh_token(
      const std::string& refresh_token, CallerContext context,
      const http_requests::LateDeadline& deadline = {});
  std::expected<AccountsLookupResponse, FirebaseApiError> lookup_account(
      const std::string& id_token);
  std::optional<UserCredentials> load_user_with_refresh_token();
  std::expected<void, AuthError> remove_refresh_token(CallerContext context);

  std::expected<std::filesystem::path, UserCredentialsCacheError> user_cache_path() const;
  std::expected<std::filesystem::path, AuthError> refresh_token_path() const;
  std::expected<std::string, mock_fs::FsError> read_refresh_token(
      const std::filesystem::path& path) const;
  std::expected<void, AuthError> write_refresh_token(std::string_view token) const;
  std::expected<std::string, UserCredentialsCacheError> signature(
      const UserCredentials& credentials, const DateTime& time) const;

  // Hands a change to the writer thread (starting it on first use).
  void send_to_writer(std::optional<UserCredentials> message);
  // A copy of the slot.
  std::optional<UserCredentials> credentials() const;
  const SignInEnvironment& environment() const { return env_; }

 private:
  struct Snapshot {
    std::optional<UserCredentials> credentials;
    std::uint64_t generation = 0;
  };
  Snapshot snapshot() const;
  std::optional<AuthenticatedUser> current_user(std::uint64_t* generation,
                                                const http_requests::LateDeadline& deadline);
  std::expected<UserCredentials, AuthError> cached_credentials();
  void sign_out_expired(std::uint32_t error_code, CallerContext context);
  void clear_expired_user();
  void refresh_thread(const std::shared_ptr<RefreshTicker>& ticker);
  void refresh_pass();
  void writer_thread(async_world::Receiver<std::optional<UserCredentials>> messages);
  void apply(const std::optional<UserCredentials>& message);
  // The sign-in client, built once; there is no other in its place.
  std::expected<http_requests::HttpClient*, std::string> client();
  std::string endpoint(std::string_view path) const;
  std::expected<http_requests::Response, FirebaseApiError> post_json(
      std::string_view path, const json::Value& body,
      const http_requests::LateDeadline& deadline = {});

  SignInEnvironment env_;

  mutable std::shared_mutex slot_mutex_;
  std::optional<UserCredentials> slot_;
  // Counts the slot's changes, so that a subscription sees one made meanwhile.
  std::uint64_t generation_ = 0;

  struct Subscriber {
    UserChangeSender sender;
    // The slot's generation that this subscriber has seen.
    std::uint64_t seen = 0;
  };
  std::mutex subscribers_mutex_;
  std::vector<Subscriber> subscribers_;
  // The generation of the last change sent to the subscribers.
  std::uint64_t broadcast_generation_ = 0;

  std::once_flag writer_once_;
  std::optional<async_world::Sender<std::optional<UserCredentials>>> writer_;
  std::thread writer_thread_;

  std::once_flag client_once_;
  std::unique_ptr<http_requests::HttpClient> client_;
  std::string client_error_;

  std::mutex ticker_mutex_;
  std::shared_ptr<RefreshTicker> ticker_;
  std::thread refresh_thread_;
};

}  // namespace auth::firebase

/*
 * Tests SignIn against a fake token service, a fake clock, a manual refresh ticker and a temporary
 * config directory, all wired together by the Rig fixture. Most tests build their SignIn lazily
 * through sign_in(), so files, service answers and the experiment flag are arranged first. A
 * subscription's first message is its current state, and later changes are read with a hang guard.
 * Analytics events are collected by publishing a unique marker and reading up to it. Captured log
 * lines are checked for their targets and for the absence of tokens, the address and the key.
 */
#include "shared/auth/sign_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/analytics-event/publish.h"
#include "base/corvane_http_api/config.h"
#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"
#include "shared/auth/testing/fake_token_service.h"
#include "shared/http_requests/shared_client.h"

namespace auth::firebase {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using analytics_event::AnalyticsEvent;
using test_support::read_file;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kNow = 1767268800;  // 2026-01-01T12:00:00Z
constexpr const char* kSalt = "testsalt";
// What an expired refresh token leaves in analytics, found by a renewal.
const std::vector<std::string> kExpiryEvents = {
    "Remove Refresh Token caller_context=unload_refresh_token",
    "Firebase Refresh Token Expired error_code=400 caller_context=refresh_id_token_now",
    "Remove Refresh Token caller_context=unload_user"};

// Registered as a global test environment, so trust_token_service_root runs once before the tests
// do; kTrust only holds the registration so that it happens during static initialization.
class TrustTestRoot : public ::testing::Environment {
 public:
  void SetUp() override { testing::trust_token_service_root(); }
};
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestRoot);

// "kind key=value ..." of each event published until now.
std::vector<std::string> published(async_world::BlockingSubscription<AnalyticsEvent>& events) {
  // The counter is static and atomic, so every call, from any test or thread, publishes a distinct
  // marker kind; a marker from an earlier call that is still queued is skipped below rather than
  // ending this read.
  static std::atomic<int> markers{0};
  const std::string marker = "test-marker-" + std::to_string(++markers);
  analytics_event::publish_analytics_event(AnalyticsEvent(marker));
  std::vector<std::string> out;
  // Stops at this call's own marker; if it never comes, recv_timeout gives nothing after the hang
  // guard and the events read so far are returned.
  while (auto item = events.recv_timeout(test_support::kHangGuard)) {
    if (!item->has_value()) continue;
    const AnalyticsEvent& event = item->value();
    if (event.kind == marker) break;
    if (event.kind.starts_with("test-marker-")) continue;
    std::string line = event.kind;
    for (const auto& [key, value] : event.properties) {
      // Every property value is read as a string, so the event "Remove Refresh Token" with
      // caller_context unload_user becomes "Remove Refresh Token caller_context=unload_user".
      line += " " + key + "=" + value.get<std::string>();
    }
    out.push_back(line);
  }
  return out;
}

// The id token is refreshed at refreshed_at and lives expires_in seconds, so credentials("fresh",
// kNow) expires at kNow + 3600; the refresh token and user are the same for every call.
UserCredentials credentials(std::string id_token, std::int64_t refreshed_at,
                            std::int64_t expires_in = 3600) {
  return UserCredentials{
      IdToken{expires_in, DateTime::from_utc(refreshed_at, 0), std::move(id_token)},
      "stored-refresh", User{"u1", "ada@example.com", "Ada", std::nullopt, true}};
}

struct Rig {
  // Members are initialized in declaration order, and config_ is declared before fs_, so the
  // directory exists when fs_ takes its path; events_ subscribes here, so it sees only events
  // published after the rig is built.
  Rig()
      : fs_(std::nullopt, config_.path()), events_(analytics_event::analytics_events_receiver()) {}

  // Every outside dependency points back into the rig: the fake clock, the fake service's origin,
  // flag_, the start-up counter and the one shared manual ticker, whose requested interval is kept
  // in interval_. make_client stays unset, so the program's own builder is used.
  SignInEnvironment environment(std::string salt = kSalt) {
    SignInEnvironment env;
    env.fs = &fs_;
    env.now = [this] { return clock_.now(); };
    env.settings.token_service_origin = service_.origin();
    env.settings.signing_salt = std::move(salt);
    env.experiment_flag = [this](std::string_view) { return flag_; };
    env.startup_finished = [this] { ++startups_; };
    env.make_ticker = [this](std::chrono::seconds interval) {
      interval_ = interval;
      return ticker_;
    };
    return env;
  }
  // Built on first use, so a test can arrange files, service replies and the flag before the
  // SignIn exists; later calls return the same instance.
  SignIn& sign_in() {
    if (!sign_in_) sign_in_ = std::make_unique<SignIn>(environment());
    return *sign_in_;
  }
  // A subscription whose first message is taken.
  async_world::Receiver<std::optional<AuthenticatedUser>> subscribe() {
    // Unbounded, so the writer never waits on a slow test; the message taken here is the state at
    // subscription time, not a change.
    auto [tx, rx] = async_world::unbounded_channel<std::optional<AuthenticatedUser>>();
    sign_in().wait_for_user_change(std::move(tx));
    EXPECT_TRUE(rx.recv_timeout(test_support::kHangGuard));
    return std::move(rx);
  }
  // The next change's user; fails the test when none comes.
  std::optional<AuthenticatedUser> next(
      const async_world::Receiver<std::optional<AuthenticatedUser>>& changes) {
    auto item = changes.recv_timeout(test_support::kHangGuard);
    EXPECT_TRUE(item) << "no change came";
    // A missing message and a "nobody" message both give nullopt, so callers that expect nobody
    // rely on the EXPECT_TRUE above to tell the two apart.
    return item ? *item : std::nullopt;
  }
  // A cache file as the writer of a SignIn with this salt writes it.
  void write_cache(const UserCredentials& c, std::int64_t written_at,
                   const std::string& salt = kSalt) {
    const DateTime time = DateTime::from_utc(written_at, 0);
    // The signature uses the given salt, so a cache written with another salt fails the check of a
    // SignIn built with kSalt.
    write_file(config_ / kUserCacheFileName,
               *write_user_credentials_cache({c, time, *user_cache_signature(c, time, salt)}));
  }
  bool exists(const char* name) const { return fs::exists(config_ / name); }
  std::string token_request_body(std::size_t index = 0) const {
    std::vector<std::string> bodies;
    for (const auto& r : service_.requests()) {
      if (r.path == kTokenPath) bodies.push_back(r.body);
    }
    // An index past the last token request gives an empty string, which makes the comparison fail
    // instead of reading out of range.
    return index < bodies.size() ? bodies[index] : "";
  }

  test_support::TempDir config_{"signin"};
  mock_fs::FileSystemWithOverrides fs_;
  testing::FakeTokenService service_;
  testing::FakeClock clock_{kNow};
  std::shared_ptr<testing::ManualTicker> ticker_ = std::make_shared<testing::ManualTicker>();
  std::optional<defaults::Parameter> flag_;
  std::chrono::seconds interval_{0};
  std::atomic<int> startups_{0};
  async_world::BlockingSubscription<AnalyticsEvent> events_;
  test_support::CapturedLog log_;
  // Declared last so it is destroyed first: the SignIn and its threads end before the log,
  // subscription, ticker, service, file system and directory they use are destroyed.
  std::unique_ptr<SignIn> sign_in_;
};

// Tests reach the rig's members directly; table-driven tests still build a fresh Rig per case so
// that each starts from empty files and a new SignIn.
class SignInTest : public ::testing::Test, public Rig {};

TEST_F(SignInTest, StartUpChoosesBetweenTheCacheAndTheStoredRefreshToken) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    // The id token of the user afterwards; empty: nobody.
    std::string token;
    // The number of token-service requests the start-up makes; files_after means both files exist
    // afterwards.
    std::size_t token_requests;
    bool files_after;
  };
  const std::vector<Case> cases = {
      {"no files", [](Rig&) {}, "", 0, false},
      {"fresh cache",
       [](Rig& t) { t.write_cache(credentials("cached", kNow - 60), kNow - 6 * 86400); }, "cached",
       0, true},
      {"cache one second short of 7 days",
       [](Rig& t) { t.write_cache(credentials("cached", kNow - 60), kNow - 604799); }, "cached", 0,
       true},
      {"cache exactly 7 days old",
       [](Rig& t) {
         // At exactly 604800 seconds the cache is expected to be passed over for the stored
         // refresh token, while 604799 seconds still uses the cache without a request.
         t.write_cache(credentials("cached", kNow - 60), kNow - 604800);
         write_file(t.config_ / kRefreshTokenFileName, "stored-refresh");
       },
       "id-1", 1, true},
      {"id token due",
       [](Rig& t) {
         // Refreshed at kNow - 3601 with 3600 seconds to live, the id token expires at kNow - 1,
         // so now lies strictly after it; the cache is passed over even though it is only a minute
         // old.
         t.write_cache(credentials("cached", kNow - 3601), kNow - 60);
         write_file(t.config_ / kRefreshTokenFileName, "stored-refresh");
       },
       "id-1", 1, true},
      {"id token due and refresh token expired",
       [](Rig& t) {
         t.write_cache(credentials("cached", kNow - 3601), kNow - 60);
         write_file(t.config_ / kRefreshTokenFileName, "stored-refresh");
         t.service_.answer_expired();
       },
       "", 1, false},
      {"corrupt cache",
       [](Rig& t) {
         // Truncated JSON fails to decode, so the start-up falls back to the refresh token rather
         // than failing.
         write_file(t.config_ / kUserCacheFileName, "{\"user_credentials\":");
         write_file(t.config_ / kRefreshTokenFileName, "stored-refresh");
       },
       "id-1", 1, true},
      {"cache signed with another key",
       [](Rig& t) {
         t.write_cache(credentials("forged", kNow - 60), kNow - 60, "otherkey");
         write_file(t.config_ / kRefreshTokenFileName, "stored-refresh");
       },
       "id-1", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Rig t;
      c.arrange(t);
      // Subscribing before the start-up means the change to a signed-in user arrives as the next
      // message.
      auto changes = t.subscribe();
      t.sign_in().start_user_credentials();
      EXPECT_EQ(t.startups_, 1);
      // No flag is set, so the ticker is asked for the default 1200-second interval.
      EXPECT_EQ(t.interval_, 1200s);
      if (!c.token.empty()) {
        auto user = t.next(changes);
        ASSERT_TRUE(user);
        EXPECT_EQ(user->token, c.token);
        EXPECT_EQ(user->name, "Ada");
        // The refresh token file is unchanged whichever path signed the user in.
        EXPECT_EQ(read_file(t.config_ / kRefreshTokenFileName), "stored-refresh");
      } else if (c.token_requests > 0) {
        // The sign-out found nobody signed in: nobody, and no files.
        EXPECT_FALSE(t.next(changes));
      }
      EXPECT_EQ(t.service_.requests_to(kTokenPath), c.token_requests);
      // Both files must exist for the check to pass; after an expiry neither is expected.
      EXPECT_EQ(t.exists(kUserCacheFileName) && t.exists(kRefreshTokenFileName), c.files_after);
      if (c.token.empty()) {
        EXPECT_FALSE(t.sign_in().credentials());
      }
    }
  }
}

TEST_F(SignInTest, WithoutItsOwnClientTheStartUpStopsAndNobodyIsSignedIn) {
  // The real builder, given a TLS configuration it cannot use.
  corvane_http_api::config::TlsClientConfig broken =
      corvane_http_api::config::build_client_config();
  // A key-exchange group name the TLS builder cannot resolve makes the real client builder fail.
  broken.groups = "no-such-group";
  SignInEnvironment env = environment();
  env.make_client = [broken] {
    return http_requests::HttpClient::build(
        http_requests::ClientOptions{broken, http_requests::default_timeouts()});
  };
  // A fresh cache and a stored refresh token: either would sign the user in.
  write_cache(credentials("cached", kNow - 60), kNow - 60);
  write_file(config_ / kRefreshTokenFileName, "stored-refresh");
  SignIn sign_in(std::move(env));

  // run_until_panic gives the panic when one happens and nothing when the call returns normally.
  auto stopped = panic_support::run_until_panic([&] { sign_in.start_user_credentials(); });
  ASSERT_TRUE(stopped.has_value()) << "the start-up went on without its client";
  EXPECT_THAT(stopped->message,
              ::testing::StartsWith("the sign-in client could not be built: key-exchange groups"));
  // startup_finished is only called after the refresh thread starts, so a count of 0 shows the
  // start-up stopped before that point.
  EXPECT_EQ(startups_, 0) << "no refresh thread";
  EXPECT_FALSE(sign_in.credentials());
  EXPECT_FALSE(sign_in.current_user_credentials());
  // Another thread's token call fails as a call, without stopping it.
  auto reply = sign_in.post_refresh_token("stored-refresh", CallerContext::refresh_id_token_now);
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().debug(), ::testing::HasSubstr("could not be built"));
  EXPECT_THAT(service_.requests(), IsEmpty());
}

TEST_F(SignInTest, TheCacheFileIsSignedAndReadableByTheOwnerOnly) {
  write_file(config_ / kRefreshTokenFileName, "stored-refresh");
  auto changes = subscribe();
  ASSERT_TRUE(sign_in().load_user_with_refresh_token());
  ASSERT_TRUE(next(changes));
  auto cache = json::decode_text<UserCredentialsCache>(read_file(config_ / kUserCacheFileName));
  ASSERT_TRUE(cache);
  // Recomputing the signature with kSalt over the stored credentials and time must give the stored
  // one.
  EXPECT_EQ(cache->signature, *user_cache_signature(cache->user_credentials, cache->time, kSalt));
  EXPECT_EQ(cache->user_credentials.refresh_token, "stored-refresh");
  EXPECT_EQ(cache->user_credentials.id_token.token, "id-1");
  for (const char* name : {kUserCacheFileName, kRefreshTokenFileName}) {
    struct stat st {};
    ASSERT_EQ(::stat((config_ / name).c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, which must allow reading and writing by
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Nothing of the atomic writes is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Exactly these two names: no temporary file from an atomic write is left in the directory.
  EXPECT_THAT(names, ElementsAre(".refresh_token_v2", ".user_cache_v2"));
}

TEST_F(SignInTest, TokenServiceRepliesGiveTheirResultEventsAndLogLines) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<FirebaseApiError::Kind> error;
    std::vector<std::string> events;
    std::vector<std::string> errors_logged;
    bool refresh_token_file_kept;
  };
  // The error log line for the 401 body case, in the debug form of the decoded error body.
  const std::string kFailed =
      "Post Id Token Failed IdTokenErrorResponse { error: IdTokenErrorResponseBody { code: 401, "
      "message: \"INVALID_REFRESH_TOKEN\", status: \"UNAUTHENTICATED\" } }";
  const std::vector<Case> cases = {
      {"good reply", 200, "", std::nullopt, {}, {}, true},
      {"empty 2xx body", 200, " ", FirebaseApiError::Kind::HttpError, {}, {}, true},
      {"expires_in as a number",
       200,
       R"({"expires_in":3600,"token_type":"b","refresh_token":"r","id_token":"i","user_id":"u"})",
       FirebaseApiError::Kind::HttpError,
       {},
       {},
       true},
      {"401 without JSON", 401, "Unauthorized", FirebaseApiError::Kind::HttpError, {}, {}, true},
      {"error body",
       400,
       R"({"error":{"code":401,"message":"INVALID_REFRESH_TOKEN","status":"UNAUTHENTICATED"}})",
       FirebaseApiError::Kind::InvalidResponseCodeError,
       {"Post Id Token Failed error_code=401 error_message=INVALID_REFRESH_TOKEN"},
       {kFailed},
       true},
      {"expiry in lower case",
       400,
       R"({"error":{"code":400,"message":"token_expired","status":"s"}})",
       FirebaseApiError::Kind::InvalidResponseCodeError,
       {"Post Id Token Failed error_code=400 error_message=token_expired"},
       {"Post Id Token Failed IdTokenErrorResponse { error: IdTokenErrorResponseBody { code: "
        "400, message: \"token_expired\", status: \"s\" } }"},
       true},
      {"expired",
       400,
       R"({"error":{"code":400,"message":"TOKEN_EXPIRED","status":"s"}})",
       FirebaseApiError::Kind::RefreshTokenExpiredError,
       {"Remove Refresh Token caller_context=unload_refresh_token",
        "Firebase Refresh Token Expired error_code=400 caller_context=refresh_id_token_now"},
       {"Post Id Token Failed IdTokenErrorResponse { error: IdTokenErrorResponseBody { code: "
        "400, message: \"TOKEN_EXPIRED\", status: \"s\" } }"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written again in each case, because the expired case deletes it.
    write_file(config_ / kRefreshTokenFileName, "stored-refresh");
    service_.answer_token(c.status, c.body);
    log_.clear();
    auto reply =
        sign_in().post_refresh_token("stored-refresh\n", CallerContext::refresh_id_token_now);
    // A reply holds a value exactly when the case expects no error.
    ASSERT_EQ(reply.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(reply.error().kind, *c.error);
    }
    if (c.error == FirebaseApiError::Kind::InvalidResponseCodeError) {
      // The code is the HTTP status, so the case whose body says 401 still reports 400.
      EXPECT_EQ(reply.error().code, 400);
    }
    EXPECT_EQ(published(events_), c.events);
    EXPECT_EQ(log_.messages(logging::Level::Error, kApiTarget), c.errors_logged);
    EXPECT_EQ(exists(kRefreshTokenFileName), c.refresh_token_file_kept);
  }
  // The token goes into the body as it is, line break included.
  EXPECT_EQ(token_request_body(),
            R"({"grant_type":"refresh_token","refresh_token":"stored-refresh\n"})");
  const auto request = service_.requests().front();
  EXPECT_EQ(request.headers.find("Content-Type")->second, "application/json");
  // The key goes in the query string; the environment keeps the default settings key.
  EXPECT_EQ(request.target, std::string(kTokenPath) + "?key=" + SignInSettings{}.web_api_key);
}

TEST_F(SignInTest, ABlankRefreshTokenIsRefusedWithoutARequest) {
  // All three inputs are empty once Unicode white space is trimmed, so each is refused before any
  // request is sent.
  for (const char* blank : {"", " \t\r\n", "\xe3\x80\x80"}) {
    log_.clear();
    auto reply = sign_in().post_refresh_token(blank, CallerContext::refresh_id_token_now);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FirebaseApiError::Kind::InvalidRefreshToken);
    EXPECT_THAT(log_.messages(logging::Level::Error, kApiTarget),
                ElementsAre("Attempted to post id token with empty refresh token"));
    EXPECT_THAT(published(events_), ElementsAre("Empty Refresh Token Error"));
  }
  EXPECT_THAT(service_.requests(), IsEmpty());
}

TEST_F(SignInTest, LoadingFromTheRefreshTokenFailsQuietly) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"no file", [](Rig& t) { fs::remove(t.config_ / kRefreshTokenFileName); }, 0},
      {"not UTF-8", [](Rig& t) { write_file(t.config_ / kRefreshTokenFileName, "\xff"); }, 0},
      {"expires_in with a blank",
       [](Rig& t) {
         t.service_.answer_token(200, R"({"expires_in":"3600 ","token_type":"b",)"
                                      R"("refresh_token":"r","id_token":"i","user_id":"u"})");
       },
       1},
      {"no account", [](Rig& t) { t.service_.answer_lookup(200, R"({"users":[]})"); }, 2},
      {"account lookup without users", [](Rig& t) { t.service_.answer_lookup(500, "{}"); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    write_file(t.config_ / kRefreshTokenFileName, "stored-refresh");
    c.arrange(t);
    EXPECT_FALSE(t.sign_in().load_user_with_refresh_token());
    EXPECT_EQ(t.service_.requests().size(), c.requests);
    EXPECT_FALSE(t.exists(kUserCacheFileName));
    // Each failure ends with nothing returned, no cache file and no log line.
    EXPECT_THAT(t.log_.lines(), IsEmpty());
  }
  // A lookup answered 500 with users is taken; the stored token is kept as it was.
  Rig t;
  write_file(t.config_ / kRefreshTokenFileName, "stored-refresh");
  // The lookup status is not what decides: a 500 reply whose body lists the account still signs
  // the user in.
  t.service_.answer_lookup(500, testing::kAccount);
  auto user = t.sign_in().load_user_with_refresh_token();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->refresh_token, "stored-refresh");
  EXPECT_EQ(read_file(t.config_ / kRefreshTokenFileName), "stored-refresh");
}

TEST_F(SignInTest, TheRefreshThreadRenewsOnEveryTickAndClearsAnExpiredUser) {
  write_file(config_ / kRefreshTokenFileName, "stored-refresh");
  // 600 is at least the 60-second minimum, so the ticker is asked for that interval instead of the
  // default.
  flag_ = defaults::Parameter{json::Value(600), {}};
  auto changes = subscribe();
  sign_in().start_user_credentials();
  EXPECT_EQ(interval_, 600s);
  EXPECT_EQ(next(changes)->token, "id-1");
  (void)published(events_);

  // Renewed whether or not it is due.
  ASSERT_TRUE(ticker_->tick());
  EXPECT_EQ(next(changes)->token, "id-2");
  // Still one lookup, the one from the start-up: a renewal on a tick does not look up the account
  // again.
  EXPECT_EQ(service_.requests_to(kAccountsLookupPath), 1u);

  service_.answer_expired();
  log_.clear();
  ASSERT_TRUE(ticker_->tick());
  // An expiry yields two changes: first a user without the refresh token, then nobody.
  auto without_refresh_token = next(changes);
  ASSERT_TRUE(without_refresh_token);
  EXPECT_FALSE(next(changes));
  EXPECT_FALSE(sign_in().credentials());
  EXPECT_FALSE(exists(kUserCacheFileName));
  EXPECT_FALSE(exists(kRefreshTokenFileName));
  // The refresh token file is removed, the expiry is reported, and then the user is unloaded.
  EXPECT_EQ(published(events_), kExpiryEvents);
  EXPECT_THAT(log_.messages(logging::Level::Warn, kTarget),
              ElementsAre("Firebase refresh token expired. Clearing..."));

  // Nobody and no file: a tick does nothing.
  const auto before = service_.requests().size();
  log_.clear();
  ASSERT_TRUE(ticker_->tick());
  // With nobody signed in and no refresh token file, a tick sends no request and logs nothing.
  EXPECT_EQ(service_.requests().size(), before);
  EXPECT_THAT(log_.lines(), IsEmpty());

  // A refresh token written later signs the user in on the next tick, and
  // that pass renews the new id token at once.
  service_.answer_token(200);
  write_file(config_ / kRefreshTokenFileName, "new-refresh");
  ASSERT_TRUE(ticker_->tick());
  // Two changes from one tick: the user loaded from the new file, then the renewed id token.
  EXPECT_TRUE(next(changes));
  EXPECT_EQ(next(changes)->token, service_.last_id_token());
  EXPECT_EQ(sign_in().credentials()->refresh_token, "new-refresh");
}

TEST_F(SignInTest, TheRefreshThreadLogsOtherFailuresAndGoesOn) {
  auto changes = subscribe();
  sign_in().send_to_writer(credentials("old", kNow));
  next(changes);
  sign_in().start_user_credentials();
  // A 500 error body is an ordinary failure, not an expiry, so the user is kept.
  service_.answer_token(500, R"({"error":{"code":500,"message":"BUSY","status":"s"}})");
  ASSERT_TRUE(ticker_->tick());
  EXPECT_THAT(log_.messages(logging::Level::Error, kTarget),
              ElementsAre("Failed to refresh id token FirebaseApiError(InvalidResponseCodeError "
                          "{ code: 500, body: \"BUSY\" })"));
  // The failed renewal leaves the slot's id token as it was.
  EXPECT_EQ(sign_in().credentials()->id_token.token, "old");
}

TEST_F(SignInTest, CurrentCredentialsRenewADueTokenOnTheSpot) {
  // Nobody is signed in, so no renewal is attempted.
  EXPECT_FALSE(sign_in().current_user_credentials());
  EXPECT_THAT(service_.requests(), IsEmpty());

  auto changes = subscribe();
  sign_in().send_to_writer(credentials("fresh", kNow));
  next(changes);
  EXPECT_EQ(sign_in().current_user_credentials()->token, "fresh");
  EXPECT_THAT(service_.requests(), IsEmpty());

  // An id token that expires exactly now is not due; one second later it is.
  clock_.set(kNow + 3600);
  EXPECT_EQ(sign_in().current_user_credentials()->token, "fresh");
  clock_.set(kNow + 3601);
  EXPECT_EQ(sign_in().current_user_credentials()->token, "id-1");
  EXPECT_EQ(next(changes)->token, "id-1");
}

TEST_F(SignInTest, AnUnreachableServiceLeavesTheOldTokenWithoutALogLine) {
  SignInEnvironment env = environment();
  // Port 1 on the loopback address has no service, so the renewal fails to connect.
  env.settings.token_service_origin = "https://127.0.0.1:1";
  SignIn unreachable(std::move(env));
  auto [tx, rx] = async_world::unbounded_channel<std::optional<AuthenticatedUser>>();
  unreachable.wait_for_user_change(std::move(tx));
  ASSERT_TRUE(rx.recv_timeout(test_support::kHangGuard));
  unreachable.send_to_writer(credentials("old", kNow - 7200));
  ASSERT_TRUE(rx.recv_timeout(test_support::kHangGuard));
  log_.clear();
  // The due token is handed out as it is, and the failed connection leaves no log line.
  EXPECT_EQ(unreachable.current_user_credentials()->token, "old");
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(SignInTest, AnExpiredRefreshTokenFoundOnDemandClearsTheUser) {
  write_file(config_ / kRefreshTokenFileName, "stored-refresh");
  auto changes = subscribe();
  sign_in().send_to_writer(credentials("old", kNow - 7200));
  next(changes);
  service_.answer_expired();
  (void)published(events_);

  // No expired token is handed out, and asking again makes no request.
  EXPECT_FALSE(sign_in().current_user_credentials());
  next(changes);
  EXPECT_FALSE(next(changes));
  const auto requests = service_.requests().size();
  // Nobody is signed in anymore, so asking again sends no request.
  EXPECT_FALSE(sign_in().current_user_credentials());
  EXPECT_EQ(service_.requests().size(), requests);
  EXPECT_FALSE(exists(kUserCacheFileName));
  EXPECT_FALSE(exists(kRefreshTokenFileName));
  EXPECT_EQ(published(events_), kExpiryEvents);
}

TEST_F(SignInTest, SubscribersGetEveryChangeInOrderAndADroppedOneStopsNobody) {
  auto [dropped_tx, dropped_rx] =
      async_world::unbounded_channel<std::optional<AuthenticatedUser>>();
  sign_in().wait_for_user_change(std::move(dropped_tx));
  { auto gone = std::move(dropped_rx); }
  auto changes = subscribe();
  sign_in().send_to_writer(credentials("a", kNow));
  sign_in().send_to_writer(credentials("b", kNow));
  sign_in().send_to_writer(std::nullopt);
  EXPECT_EQ(next(changes)->token, "a");
  EXPECT_EQ(next(changes)->token, "b");
  EXPECT_FALSE(next(changes));
  // Sending nobody deletes the cache file.
  EXPECT_FALSE(exists(kUserCacheFileName));
  // A late subscriber starts from the current state.
  sign_in().send_to_writer(credentials("c", kNow));
  EXPECT_EQ(next(changes)->token, "c");
  auto [late_tx, late_rx] = async_world::unbounded_channel<std::optional<AuthenticatedUser>>();
  sign_in().wait_for_user_change(std::move(late_tx));
  // The late subscriber's first message is the current user, c, not any earlier change.
  EXPECT_EQ((*late_rx.recv_timeout(test_support::kHangGuard))->token, "c");
}

TEST_F(SignInTest, ASubscriptionDuringChangesEndsAtTheLastOne) {
  // Five rounds vary how the subscription interleaves with the 50 changes made on the other
  // thread.
  for (int round = 0; round < 5; ++round) {
    Rig t;
    t.sign_in().send_to_writer(credentials("start", kNow));
    std::thread changer([&] {
      for (int i = 0; i < 50; ++i) t.sign_in().send_to_writer(credentials(std::to_string(i), kNow));
    });
    auto [tx, rx] = async_world::unbounded_channel<std::optional<AuthenticatedUser>>();
    t.sign_in().wait_for_user_change(std::move(tx));
    changer.join();
    // A later subscriber sees the end mark after this one has.
    auto later = t.subscribe();
    t.sign_in().send_to_writer(credentials("end", kNow));
    for (bool ended = false; !ended;) {
      auto item = later.recv_timeout(test_support::kHangGuard);
      ASSERT_TRUE(item);
      // Once the later subscriber has seen the end mark, every message to rx has already been
      // sent, so try_recv below reads them all.
      ended = *item && (*item)->token == "end";
    }
    std::vector<std::string> seen;
    while (auto item = rx.try_recv()) seen.push_back(*item ? (*item)->token : "");
    ASSERT_GE(seen.size(), 2u);
    // Whenever rx subscribed, its last message before the end mark must be the final change, "49",
    // so no change made during the subscription is lost.
    EXPECT_EQ(seen[seen.size() - 2], "49") << "round " << round;
    EXPECT_EQ(seen.back(), "end");
  }
}

TEST_F(SignInTest, NoTokenOrAddressReachesTheLog) {
  write_file(config_ / kRefreshTokenFileName, "stored-refresh");
  auto changes = subscribe();
  sign_in().start_user_credentials();
  next(changes);
  ASSERT_TRUE(ticker_->tick());
  next(changes);
  service_.answer_token(401, R"({"error":{"code":401,"message":"NOPE","status":"s"}})");
  ASSERT_TRUE(ticker_->tick());
  service_.answer_expired();
  ASSERT_TRUE(ticker_->tick());
  // The checks run over every captured line from a renewal, a 401 failure and an expiry.
  const std::string key = SignInSettings{}.web_api_key;
  for (const std::string& line : log_.lines()) {
    for (const std::string& secret : {std::string("stored-refresh"), std::string("id-1"),
                                      std::string("id-2"), std::string("ada@example.com"), key}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace auth::firebase

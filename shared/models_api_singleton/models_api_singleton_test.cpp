/*
 * Tests the models API singleton against a local HTTPS models service and a sign-in driven by a
 * fake token service, a fake clock and a hand-driven ticker. The cases cover a token that follows
 * sign-in and sign-out, nobody signed in, a token that cannot form a header, how a user's name
 * enters the log line, a missing config folder, a base address that is no URL, the cache folder's
 * name, and the process-wide singleton's file system check. Progress is observed through the
 * captured log lines.
 */
#include "shared/models_api_singleton/models_api_singleton.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"
#include "base/test_support/temp_home.h"
#include "shared/auth/testing/fake_token_service.h"
#include "shared/auth/user_credentials.h"
#include "shared/models_api/base_url.h"
#include "shared/models_api/download_information_fallback.h"
#include "shared/models_api/models_api_client.h"
#include "shared/models_api/models_fallback.h"

namespace models_api_singleton {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using auth::firebase::SignIn;
using auth::firebase::SignInEnvironment;
using test_support::write_file;
using ::testing::HasSubstr;

class TrustTestRoot : public ::testing::Environment {
 public:
  // This runs once before every test, so both the sign-in's token service and the models service,
  // which serves with the same test PKI, are trusted.
  void SetUp() override { auth::firebase::testing::trust_token_service_root(); }
};
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestRoot);

// A single record whose id "m1" shows that get_models answered from the service rather than from
// the built-in list.
constexpr const char* kList = R"({"data": [
  {"modelId": "m1", "uploadTime": "2021-05-25T15:38:00.000Z",
   "crc32OverFileWithoutHeaders": "0badf00d", "modelSize": "Medium", "ownedByTeamId": "team",
   "specializedForLanguage": "rust", "sourceType": "s", "displayName": "Model One",
   "isProductionReady": true, "isManuallySelectable": true}]})";

// The models service: it lists one model and remembers each request's
// Authorization header (empty when none came).
class FakeModelsService {
 public:
  // The server uses the token service's test PKI certificate, so the root trusted by the global
  // environment covers it too.
  FakeModelsService() : server_(auth::firebase::testing::token_service_pki().server) {
    server_.get("/api/models-unified", [](const httplib::Request&, httplib::Response& out) {
      out.set_content(kList, "application/json");
    });
    server_.start();
  }
  std::vector<std::string> authorizations() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      auto found = r.headers.find("Authorization");
      // An empty string stands for a request without the header, so a missing token can be told
      // apart from a missing request.
      out.push_back(found == r.headers.end() ? "" : found->second);
    }
    return out;
  }
  std::string url() const { return server_.url(""); }

 private:
  test_support::LocalServer server_;
};

class SingletonTest : public ::testing::Test {
 protected:
  // This sign-in never runs on its own schedule. make_ticker ignores the requested period and
  // returns the shared ManualTicker, so refreshes happen only when a test calls tick.
  SingletonTest() : fs_(std::nullopt, config_.path()) {
    SignInEnvironment env;
    env.fs = &fs_;
    env.now = [this] { return clock_.now(); };
    env.settings.token_service_origin = tokens_.origin();
    env.make_ticker = [this](std::chrono::seconds) { return ticker_; };
    sign_in_ = std::make_unique<SignIn>(std::move(env));
  }

  SingletonEnvironment environment() {
    SingletonEnvironment env;
    env.fs = &fs_;
    // The singleton is wired to this fixture's sign-in and local service instead of the process's
    // own sign-in and configured address.
    env.current_user = [this] { return sign_in_->current_user_credentials(); };
    env.subscribe = [this](auth::firebase::UserChangeSender s) {
      sign_in_->wait_for_user_change(std::move(s));
    };
    env.base_url = [this] { return models_.url(); };
    env.config_dir = [this] { return std::expected<fs::path, mock_fs::FsError>(config_.path()); };
    env.data_dir = [this] { return std::expected<fs::path, mock_fs::FsError>(data_.path()); };
    return env;
  }
  // Each update line marks a finished handover of a token plus a refill, so a count of N means N
  // changes have been fully handled.
  bool updated(std::size_t count) {
    return log_.wait_for("Updated models API access token of user: ", count);
  }

  test_support::CapturedLog log_;
  // Members are initialized in declaration order. config_ must come before fs_ because fs_ is
  // built from config_.path(). log_ comes first so it catches every line. sign_in_ comes last, so
  // it is destroyed first, before the services it talks to.
  test_support::TempDir config_{"config"};
  test_support::TempDir data_{"data"};
  mock_fs::FileSystemWithOverrides fs_;
  auth::firebase::testing::FakeTokenService tokens_;
  auth::firebase::testing::FakeClock clock_{1767268800};
  std::shared_ptr<auth::firebase::testing::ManualTicker> ticker_ =
      std::make_shared<auth::firebase::testing::ManualTicker>();
  FakeModelsService models_;
  std::unique_ptr<SignIn> sign_in_;
};

TEST_F(SingletonTest, ModelRequestsCarryTheSignedInUsersTokenUntilSignOut) {
  // A stored refresh token makes start_user_credentials sign in. The loop below waits for the
  // first value that carries a user, skipping earlier "no user" values.
  write_file(config_ / auth::firebase::kRefreshTokenFileName, "stored-refresh");
  sign_in_->start_user_credentials();
  {
    // Signed in before the singleton exists.
    auto [tx, rx] = async_world::unbounded_channel<std::optional<AuthenticatedUser>>();
    sign_in_->wait_for_user_change(std::move(tx));
    for (bool in = false; !in;) {
      auto user = rx.recv_timeout(test_support::kHangGuard);
      // recv_timeout gives none once the hang guard expires, which fails the test instead of
      // blocking it.
      ASSERT_TRUE(user);
      in = user->has_value();
    }
  }
  {
    // This scope destroys the singleton, which stops and joins its thread, before the final scan
    // of the log.
    ModelsApiSingleton singleton(environment());
    ASSERT_TRUE(updated(1));
    EXPECT_TRUE(log_.has_line("INFO models_api_singleton Creating models api singleton..."));
    EXPECT_TRUE(
        log_.has_line("INFO models_api_singleton Updated models API access token of "
                      "user: \"Ada\""));
    // The first value is the current user: the cache is cleared and filled
    // again from the service.
    EXPECT_TRUE(fs::exists(config_ / kCacheDirName / "models.json"))
        << ::testing::PrintToString(log_.lines());
    // Every request made so far, including the first refill, must carry the signed-in user's token
    // as a Bearer header.
    ASSERT_FALSE(models_.authorizations().empty());
    for (const std::string& authorization : models_.authorizations()) {
      EXPECT_EQ(authorization, "Bearer id-1");
    }

    // The service says the refresh token has expired: the user is gone, and
    // so is the header.
    tokens_.answer_expired();
    // After answer_expired, this tick makes the sign-in refresh, which fails. The sign-in then
    // sends a value of none, and the singleton clears the token and refills.
    ASSERT_TRUE(ticker_->tick());
    ASSERT_TRUE(log_.wait_for("Updated models API access token of user: <no user>"));
    // The refill after sign-out is the last request, and it went out without the header.
    EXPECT_EQ(models_.authorizations().back(), "");
    EXPECT_TRUE(fs::exists(config_ / kCacheDirName / "models.json"))
        << ::testing::PrintToString(log_.lines());
    auto locked = singleton.lock();
    // After sign-out the list still comes from the service, not from the built-in list.
    EXPECT_EQ(locked.api.get_models().front().model_id, "m1");
  }
  // No token reaches the log, the request-header trace included.
  for (const std::string& line : log_.lines())
    EXPECT_EQ(line.find("id-1"), std::string::npos) << line;
}

TEST_F(SingletonTest, WithNobodySignedInTheClientHasNoTokenAndTheLineSaysSo) {
  ModelsApiSingleton singleton(environment());
  // With no stored refresh token nobody signs in, so every request goes without the header.
  ASSERT_TRUE(log_.wait_for("Updated models API access token of user: <no user>"));
  for (const std::string& authorization : models_.authorizations()) EXPECT_EQ(authorization, "");
}

TEST_F(SingletonTest, ATokenThatFormsNoHeaderIsLeftOutAndNoAddressIsLogged) {
  SingletonEnvironment env = environment();
  AuthenticatedUser user;
  // The name equals the e-mail, so the update line must withhold it. The newline in the token
  // makes it unusable as a header value.
  user.name = user.email = "ada@example.com";
  user.token = "bad\ntoken";
  env.current_user = [user] { return std::optional(user); };
  // The subscription sends the user once, right away, so exactly one update follows.
  env.subscribe = [user](auth::firebase::UserChangeSender s) { (void)s.send(user); };
  ModelsApiSingleton singleton(std::move(env));
  ASSERT_TRUE(updated(1));
  // The first error is the failed client creation with the token. The client is then created again
  // without it.
  EXPECT_THAT(log_.messages(logging::Level::Error, kTarget).at(0),
              HasSubstr("Failed to use the access token"));
  EXPECT_TRUE(
      log_.has_line("INFO models_api_singleton Updated models API access token of user: "
                    "<e-mail address withheld>"));
  for (const std::string& authorization : models_.authorizations()) EXPECT_EQ(authorization, "");
  for (const std::string& line : log_.lines()) {
    // Neither the token's text nor the address may reach any log line.
    EXPECT_EQ(line.find("bad"), std::string::npos) << line;
    EXPECT_EQ(line.find("ada@"), std::string::npos) << line;
  }
}

TEST_F(SingletonTest, TheUsersNameEntersTheUpdateLineQuotedAndCut) {
  // 20,000 colour sequences; the first 256 bytes hold 51 and one more ESC.
  std::string colours;
  // Each sequence is 5 bytes, so the name is 100,000 bytes long. Of the first 256 bytes, 51 whole
  // sequences make 255 bytes, and the 256th byte is the next ESC.
  for (int i = 0; i < 20000; ++i) colours += "\x1b[31m";
  std::string colours_shown;
  for (int i = 0; i < 51; ++i) colours_shown += "\\u{1b}[31m";
  colours_shown += "\\u{1b}";
  const std::pair<std::string, std::string> cases[] = {
      {"Ada", "\"Ada\""},
      {std::string(100000, 'n'), "\"" + std::string(256, 'n') + "\"... (100000 bytes)"},
      {colours, "\"" + colours_shown + "\"... (100000 bytes)"},
  };
  for (const auto& [name, shown] : cases) {
    // The log is cleared for each case, so updated(1) counts only this case's line. The previous
    // case's singleton was destroyed at the end of its iteration.
    log_.clear();
    SingletonEnvironment env = environment();
    AuthenticatedUser user;
    user.name = name;
    user.email = "ada@example.com";
    user.token = "id-1";
    env.current_user = [user] { return std::optional(user); };
    env.subscribe = [user](auth::firebase::UserChangeSender s) { (void)s.send(user); };
    ModelsApiSingleton singleton(std::move(env));
    ASSERT_TRUE(updated(1)) << shown;
    EXPECT_TRUE(log_.has_line(
        "INFO models_api_singleton Updated models API access token of user: " + shown))
        << "a name of " << name.size() << " bytes";
  }
}

TEST_F(SingletonTest, WithoutAConfigFolderTheClientComesWithoutCache) {
  SingletonEnvironment env = environment();
  // A failing config folder makes models_api_cache_dir give the bare relative name. The check
  // below confirms that nothing was created in the working folder.
  env.config_dir = [] {
    return std::expected<fs::path, mock_fs::FsError>(
        std::unexpected(mock_fs::FsError::msg("no config folder here")));
  };
  ModelsApiSingleton singleton(std::move(env));
  EXPECT_TRUE(log_.has_line(
      "ERROR models_api_singleton Failed to create cache directory: no config folder"));
  EXPECT_FALSE(fs::exists("models_api"));
  ASSERT_TRUE(updated(1));
  auto locked = singleton.lock();
  // Without a cache folder the client still reaches the service and lists "m1".
  EXPECT_EQ(locked.api.get_models().front().model_id, "m1");
}

// Counts the requests that would leave the process, and sends none.
class CountingTransport : public corvane_http_api::Transport {
 public:
  std::expected<void, std::string> exchange(const corvane_http_api::WireRequest&,
                                            corvane_http_api::ReplyReceiver&) override {
    ++exchanges;
    // Every attempted request is counted and then fails, so a test can prove that no transport was
    // used.
    return std::unexpected("no network in this test");
  }
  std::atomic<int> exchanges{0};
};

TEST_F(SingletonTest, AnAddressThatIsNoUrlMeansNoWebCallAndTheBuiltInTables) {
  const std::string fallback_id = models_api::download_information_fallback().begin()->first;
  // Three cases: an empty address, text with no scheme, and a host with a space in it. None of
  // them parses as a URL.
  for (const char* bad : {"", "not a url", "https://exa mple.com"}) {
    log_.clear();
    auto transport = std::make_shared<CountingTransport>();
    SingletonEnvironment env = environment();
    AuthenticatedUser user;
    user.name = "Ada";
    user.token = "id-secret";
    env.current_user = [user] { return std::optional(user); };
    env.subscribe = [user](auth::firebase::UserChangeSender s) { (void)s.send(user); };
    env.base_url = [bad] { return std::string(bad); };
    // Any client that tried to go out would use this factory, so the count must stay at zero.
    env.make_transport = [transport] { return transport; };
    ModelsApiSingleton singleton(std::move(env));
    // The thread lives on and hands the token over as usual.
    ASSERT_TRUE(updated(1)) << bad;
    EXPECT_THAT(log_.messages(logging::Level::Error, kTarget).at(0),
                HasSubstr("is no URL; the models API makes no web call"));
    auto locked = singleton.lock();
    // Both lists and download information come from the built-in tables, the latter looked up by
    // the first built-in entry's id.
    EXPECT_EQ(locked.api.get_models(), models_api::models_fallback()) << bad;
    auto information = locked.api.get_download_information(fallback_id);
    ASSERT_TRUE(information.has_value()) << bad;
    EXPECT_EQ(*information, models_api::download_information_fallback().begin()->second);
    EXPECT_EQ(transport->exchanges, 0) << bad;
  }
  // The fixture's own address passes unchanged, so the refusals above are caused by the address
  // alone.
  EXPECT_EQ(usable_base_url(models_.url()), models_.url());
}

TEST_F(SingletonTest, TheCacheFolderNameFollowsTheConfigFolder) {
  EXPECT_EQ(models_api_cache_dir(fs::path("/c")), "/c/models_api");
  EXPECT_EQ(models_api_cache_dir(std::unexpected(mock_fs::FsError::msg("none"))), "models_api");
  // "\xff" is not valid UTF-8, so the bare name is used.
  EXPECT_EQ(models_api_cache_dir(fs::path("/c\xff")), "models_api");
}

TEST(ProcessSingleton, IsMadeOnTheFirstCallsFileSystemAndRefusesAnother) {
  test_support::CapturedLog log;
  test_support::TempHome home("models_api_singleton");
  // An address that is no URL keeps the client off the network.
  home.env().set(models_api::kOverrideBaseUrlVariable, "");
  // Both live as long as the process, as the singleton needs.
  static const auto* const first = new mock_fs::SystemFileSystem();
  // Neither file system is ever freed, because the process singleton keeps a pointer to the first
  // for the rest of the process.
  static const auto* const other = new mock_fs::SystemFileSystem();
  (void)auth::init_process_sign_in(*first);

  // The defaults read the process's sign-in, which init_process_sign_in set up. With no stored
  // token, the update line shows no user.
  auto made = process_models_api(*first);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(log.wait_for("Updated models API access token of user: <no user>"));
  auto again = process_models_api(*first);
  ASSERT_TRUE(again.has_value());
  // A second call with the same file system returns the same instance.
  EXPECT_EQ(*again, *made);

  auto refused = process_models_api(*other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "the models API singleton was made with another file system");
  // lock_models_api goes through the same check, so it refuses the other file system too.
  EXPECT_FALSE(lock_models_api(*other).has_value());
  auto locked = lock_models_api(*first);
  ASSERT_TRUE(locked.has_value());
  // The lock guards the very client that api() returns.
  EXPECT_EQ(&locked->api, &(*made)->api());
}

}  // namespace
}  // namespace models_api_singleton

/*
 * Exercises loading, migrating, recovering and refreshing the process-wide global configuration
 * through `load_global_config` and `refresh_global_config`. The `LoadGlobalConfig` fixture builds
 * a `LoadEnvironment` whose callbacks write into its own fields: the stored install time, a write
 * counter, session properties, a fault counter and a fake browser. A test sets those fields, calls
 * `load()` and then inspects them. Tests point `fs_` at a faulty or racing file system to force
 * failing or contested writes. Log records are captured down to trace level, and `load_lines()`
 * narrows them to the loader's target for exact sequence checks.
 */
#include "shared/global_config/shared_global_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/analytics-event/publish.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/faulty_file_system.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"
#include "shared/global_config/features.h"

namespace global_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Records every URL it is asked to open, then returns `failure` when one is set, so a test can see
// both the attempt and the error path.
class FakeBrowser final : public platform::BrowserLauncher {
 public:
  std::expected<void, std::error_code> open(std::string_view url) override {
    // The URL is stored before the failure check, so a failed open still shows up in `opened`.
    opened.emplace_back(url);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::string> opened;
  std::optional<std::error_code> failure;
};

// Writes another program's file when asked to create one, then fails as a
// create over an existing file does.
class RacingFileSystem final : public mock_fs::FileSystemWithOverrides {
 public:
  RacingFileSystem(fs::path dir, std::string other)
      : FileSystemWithOverrides(std::nullopt, dir), other_(std::move(other)) {}
  std::expected<void, mock_fs::FsError> write_new(const mock_fs::Path& path,
                                                  std::string_view bytes) const override {
    // Writing `other_` first makes the base `write_new` find an existing file and fail. The loader
    // then has the other program's text to reread.
    test_support::write_file(path, other_);
    return FileSystemWithOverrides::write_new(path, bytes);
  }

 private:
  std::string other_;
};

// Builds an instant from whole seconds and nanoseconds. The config user id is `seconds *
// 1'000'000'000 + nanos` printed as decimal, as the expectations below show.
defaults::UtcDateTime moment(std::int64_t seconds, std::uint32_t nanos) {
  return defaults::UtcDateTime(seconds, nanos, 0);
}

// A file that no migration touches.
constexpr const char* kSettledFile = R"({
  "creation_time": "2024-05-06T07:08:09.5Z",
  "enable_telemetry": false,
  "guuid": "g",
  "gusr": {"egc": "e"},
  "dive_completions_work_mode": "Hybrid",
  "rlhf": true
})";
// The whole seconds of `kSettledFile`'s creation time. With its half-second fraction the file's
// user id is "1714979289500000000".
constexpr std::int64_t kSettledSeconds = 1714979289;

class LoadGlobalConfig : public ::testing::Test {
 protected:
  // Each call builds a fresh environment bound to the current field values, so a test must set
  // `stored_`, `client_`, `welcome_in_hub_` and `fs_` before calling `load()`. `git_email` always
  // yields nothing, and `start_watcher` is off.
  LoadEnvironment env() {
    LoadEnvironment e;
    e.fs = fs_;
    e.git_email = [](GitUser::Source) { return std::nullopt; };
    e.draw_generation = [] { return draw_generation(); };
    // Only "should_open_welcome_in_hub" can be overridden, and only while `welcome_in_hub_` is
    // set. Every other name, and that one when unset, goes to the real feature table.
    e.feature_enabled = [this](const GlobalConfig& c, std::string_view name) {
      if (name == "should_open_welcome_in_hub" && welcome_in_hub_) return *welcome_in_hub_;
      return is_feature_enabled(c, name);
    };
    e.read_install_time = [this] { return stored_; };
    // The counter shows whether the loader stored a new install time or reused one it read back.
    e.write_install_time = [this](const defaults::UtcDateTime& m) {
      stored_ = m;
      ++install_writes_;
    };
    e.set_session_property = [this](std::string k, std::string v) { session_[k] = v; };
    e.on_fault = [this] { ++faults_; };
    e.client_name = [this] { return client_; };
    // `browser_` is a fixture member, so the pointer stays valid for the whole test.
    e.browser = &browser_;
    e.start_watcher = false;
    return e;
  }
  // Returns a copy of the loaded state; the handle itself is dropped.
  SharedGlobalConfig load() { return load_global_config(env())->state; }
  // Keeps only the loader's own records, minus trace level, formatted as "LEVEL message" so
  // `ElementsAre` can pin the full non-trace sequence.
  std::vector<std::string> load_lines() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records()) {
      if (r.target == "global_config::global_config" && r.level != logging::Level::Trace) {
        out.push_back(std::string(logging::level_name(r.level)) + " " + r.message);
      }
    }
    return out;
  }
  // Counts every entry in the temporary folder. A refused save must leave the config file as the
  // folder's only entry.
  std::size_t files_in_folder() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()));
  }

  test_support::TempDir temp_{"global_config_load"};
  mock_fs::FileSystemWithOverrides real_fs_{std::nullopt, temp_.path()};
  // Tests repoint this at a local faulty or racing file system; that object must outlive the
  // `load()` call that uses it.
  const mock_fs::FileSystem* fs_ = &real_fs_;
  fs::path file_ = temp_ / kConfigFileName;
  std::optional<defaults::UtcDateTime> stored_;
  int install_writes_ = 0;
  std::map<std::string, std::string> session_;
  int faults_ = 0;
  std::optional<std::string> client_;
  std::optional<bool> welcome_in_hub_;
  FakeBrowser browser_;
  // Capturing at trace level is what lets `has_line` see the "no changes detected" trace record,
  // which `load_lines()` leaves out.
  test_support::CapturedLog log_{logging::Level::Trace};
  test_support::EnvScope env_;
};

TEST_F(LoadGlobalConfig, ANewInstallIsCreatedWithItsGenerationAndInstallTime) {
  // With the repo root variable unset, the welcome-page step is not skipped as it is for an online
  // workspace.
  env_.set(kGitpodRepoRootVariable, std::nullopt);
  SharedGlobalConfig state = load();
  EXPECT_TRUE(state.is_new_install);
  EXPECT_FALSE(state.fault);
  EXPECT_FALSE(state.write_blocked);
  EXPECT_FALSE(state.properties_collected);
  EXPECT_EQ(state.config.generation, 62u);
  EXPECT_EQ(state.config.enable_telemetry, true);
  ASSERT_TRUE(stored_);
  EXPECT_EQ(install_writes_, 1);
  // The record's creation time in nanoseconds equals the stored install time, so the two agree to
  // the nanosecond.
  EXPECT_EQ(stored_->utc_seconds() * 1'000'000'000 + stored_->nanos(),
            state.config.creation_time.time_since_epoch().count());
  EXPECT_TRUE(session_.empty());
  EXPECT_EQ(test_support::read_file(file_), *write_global_config(state.config));
  // The only non-trace line is the failed first read of the missing file; creating the new file
  // logs nothing above trace.
  EXPECT_THAT(load_lines(),
              ElementsAre("ERROR failed to read config, using default: File system error"));
  // Generation 62 opens the welcome page in the hub, not in the browser.
  EXPECT_TRUE(browser_.opened.empty());
}

TEST_F(LoadGlobalConfig, ANewInstallTakesTheStoredInstallTimeAndOpensTheWelcomePage) {
  env_.set(kGitpodRepoRootVariable, std::nullopt);
  // The stored install time is reused, so the user id is 1700000000 × 10^9 + 123 =
  // "1700000000000000123" and no install time is written.
  stored_ = moment(1700000000, 123);
  client_ = "vs code&x";
  welcome_in_hub_ = false;
  SharedGlobalConfig state = load();
  EXPECT_EQ(config_user_id(state.config), "1700000000000000123");
  EXPECT_EQ(install_writes_, 0);
  EXPECT_EQ(session_, (std::map<std::string, std::string>{
                          {"did_recover_install_time", "true"},
                          {"recovered_install_time", "1700000000000000123"}}));
  // The client name is form-encoded: the space becomes '+' and '&' becomes "%26". `timeStamp` is
  // the same user id.
  EXPECT_THAT(browser_.opened,
              ElementsAre(std::string(kWelcomePage) +
                          "?clientName=vs+code%26x&timeStamp=1700000000000000123"));
}

TEST_F(LoadGlobalConfig, TheWelcomePageStaysClosedInAnOnlineWorkspaceAndWithoutClientIsPlain) {
  welcome_in_hub_ = false;
  // An empty value still counts as set, so no page opens. After the file is removed and the
  // variable cleared, a second load is a new install again. Without a client name, the URL has no
  // query.
  env_.set(kGitpodRepoRootVariable, "");
  load();
  EXPECT_TRUE(browser_.opened.empty());
  fs::remove(file_);
  env_.set(kGitpodRepoRootVariable, std::nullopt);
  load();
  EXPECT_THAT(browser_.opened, ElementsAre(kWelcomePage));
}

TEST_F(LoadGlobalConfig, ABrowserThatCannotStartIsLoggedAndReported) {
  env_.set(kGitpodRepoRootVariable, std::nullopt);
  welcome_in_hub_ = false;
  browser_.failure = std::make_error_code(std::errc::no_such_file_or_directory);
  // The receiver is taken before loading, so it sees the event published while the browser fails.
  auto events = analytics_event::analytics_events_receiver();
  SharedGlobalConfig state = load();
  EXPECT_TRUE(state.is_new_install);
  EXPECT_TRUE(
      log_.has_line("ERROR global_config::global_config Failed to open web browser: No "
                    "such file or directory (os error 2)"));
  // Waits at most the hang-guard time; an empty result means no event arrived.
  auto item = events.recv_timeout(test_support::kHangGuard);
  ASSERT_TRUE(item && item->has_value());
  const auto& event = item->value();
  EXPECT_EQ(event.kind, "Failed to open browser");
  EXPECT_FALSE(event.flush_blocking);
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.properties) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("error", "url"));
  EXPECT_EQ(*event.properties.find("error"), "No such file or directory (os error 2)");
  EXPECT_EQ(*event.properties.find("url"), kWelcomePage);
}

// Each case rewrites the same file and resets the counters, session and log, so earlier cases
// leave no trace. A matching stored time logs at trace level. A different one only warns and is
// not overwritten. A missing one is created from the file's own creation time, which is the one
// write. The file's bytes and modification time never change.
TEST_F(LoadGlobalConfig, AGoodFileIsTheRecordAndIsNotWritten) {
  struct Case {
    std::optional<defaults::UtcDateTime> stored;
    std::string line;
    std::map<std::string, std::string> session;
    int writes;
  };
  for (const Case& c : {
           Case{moment(kSettledSeconds, 500'000'000),
                "TRACE global_config::global_config no changes detected in installation time file",
                {{"recovered_install_time", "1714979289500000000"},
                 {"recovered_install_time_match", "true"}},
                0},
           Case{moment(1, 0),
                "WARN global_config::global_config installation id InstallTime { "
                "installation_time: 1970-01-01T00:00:01Z } doesn't match config id "
                "1714979289500000000",
                {{"recovered_install_time", "1000000000"},
                 {"recovered_install_time_match", "false"}},
                0},
           Case{std::nullopt,
                "DEBUG global_config::global_config creating install time file",
                {{"recovered_install_time_match", "true"}},
                1},
       }) {
    test_support::write_file(file_, kSettledFile);
    const auto modified = fs::last_write_time(file_);
    stored_ = c.stored;
    install_writes_ = 0;
    session_.clear();
    log_.clear();
    SharedGlobalConfig state = load();
    EXPECT_EQ(state.config.rlhf, true);
    EXPECT_FALSE(state.fault || state.write_blocked || state.is_new_install);
    EXPECT_EQ(test_support::read_file(file_), kSettledFile);
    EXPECT_EQ(fs::last_write_time(file_), modified);
    EXPECT_TRUE(log_.has_line(c.line)) << c.line;
    EXPECT_EQ(session_, c.session);
    EXPECT_EQ(install_writes_, c.writes);
    EXPECT_TRUE(browser_.opened.empty());
  }
}

TEST_F(LoadGlobalConfig, AMigratedFileIsWrittenBackOnce) {
  test_support::write_file(file_, R"({"creation_time": "2024-05-06T07:08:09.5Z",
    "enable_telemetry": false, "guuid": "g", "gusr": {"egc": "e"},
    "hosted_dive_completions_enabled": "Enabled", "corvane_hub_port": 5555, "extra": [1]})");
  // The stored time matches the file, so any write-back here comes from migration alone.
  stored_ = moment(kSettledSeconds, 500'000'000);
  SharedGlobalConfig state = load();
  // The file has no `dive_completions_work_mode`. Its old `hosted_dive_completions_enabled` of
  // "Enabled" becomes `CloudOnly`, and the port is reset to 1123.
  EXPECT_EQ(state.config.dive_completions_work_mode, DiveCompletionsWorkMode::CloudOnly);
  EXPECT_EQ(state.config.corvane_hub_port, 1123);
  EXPECT_EQ(test_support::read_file(file_), *write_global_config(state.config));
  // The unknown member "extra" survives the rewrite.
  EXPECT_THAT(test_support::read_file(file_), ::testing::HasSubstr("\"extra\""));
  // Read again, nothing is left to migrate.
  const std::string written = test_support::read_file(file_);
  const auto modified = fs::last_write_time(file_);
  load();
  EXPECT_EQ(fs::last_write_time(file_), modified);
  EXPECT_EQ(test_support::read_file(file_), written);
}

// The engine runs on the migrated record in memory when the file cannot be
// written back: a read-only configuration never keeps it from starting.
TEST_F(LoadGlobalConfig, AMigratedFileThatCannotBeSavedServesFromMemory) {
  const std::string text =
      R"({"creation_time": "2024-05-06T07:08:09.5Z", "corvane_hub_port": 5555})";
  test_support::write_file(file_, text);
  test_support::FaultyFileSystem faulty(real_fs_);
  // Only the first rename fails, which is the write-back of the migrated record. The original text
  // stays on disk and `write_blocked` stays false, so later saves are still allowed.
  faulty.fail(test_support::FsStep::Rename, 1,
              std::make_error_code(std::errc::read_only_file_system));
  fs_ = &faulty;
  SharedGlobalConfig state = load();
  EXPECT_EQ(state.config.corvane_hub_port, 1123);
  EXPECT_FALSE(state.write_blocked);
  EXPECT_EQ(test_support::read_file(file_), text);
  ASSERT_EQ(log_.containing("could not update config: ").size(), 1u);
  EXPECT_EQ(log_.containing("could not update config: ")[0].level, logging::Level::Error);
}

// A faulty file is reported, left byte for byte, and later saves are refused.
TEST_F(LoadGlobalConfig, AFaultyFileIsLeftAsItIsAndWritesAreBlocked) {
  // The trailing comma makes the JSON invalid, yet it can still be mended enough to recover its
  // creation time for the session properties.
  const std::string text =
      "{\n  \"rlhf\": true,\n  \"creation_time\": \"2024-05-06T07:08:09Z\",\n}";
  test_support::write_file(file_, text);
  const auto modified = fs::last_write_time(file_);
  SharedGlobalConfig state = load();
  EXPECT_EQ(faults_, 1);
  ASSERT_TRUE(state.fault);
  EXPECT_THAT(*state.fault, StartsWith("Json(Error("));
  EXPECT_TRUE(state.write_blocked);
  EXPECT_FALSE(state.is_new_install);
  EXPECT_FALSE(state.config.rlhf);  // fresh defaults, not the mended record
  EXPECT_EQ(session_["recovered_config_success"], "true");
  // The creation time has no fraction, so the id is `kSettledSeconds` followed by nine zeros.
  EXPECT_EQ(session_["recovered_config_user_id"], "1714979289000000000");
  EXPECT_EQ(session_["did_recover_install_time"], "false");
  // Expected order: the mend, the failed read, the create refused because the file exists, and the
  // failed reread.
  EXPECT_THAT(load_lines(),
              ElementsAre("DEBUG was able to recover config",
                          "ERROR failed to read config, using default: Serialization error",
                          ::testing::StartsWith("ERROR Could not create config: File system error"),
                          "ERROR failed to retry read config, using default: Serialization error"));
  // Because `write_blocked` is set, the save is refused and the folder still holds only the
  // original file.
  EXPECT_EQ(save_global_config(state).error().kind, GlobalConfigError::Kind::CouldNotWriteConfig);
  EXPECT_EQ(test_support::read_file(file_), text);
  EXPECT_EQ(fs::last_write_time(file_), modified);
  EXPECT_EQ(files_in_folder(), 1u);
  EXPECT_TRUE(browser_.opened.empty());
}

TEST_F(LoadGlobalConfig, AFileThatCannotBeMendedRecordsTheRepairError) {
  // An integer creation time cannot be mended, so the session records the parse error with its
  // line and column.
  test_support::write_file(file_, "{\n  \"creation_time\": 5\n}");
  load();
  EXPECT_EQ(session_["recovered_config_success"], "false");
  EXPECT_EQ(session_["recovered_config_error"],
            "invalid type: integer `5`, expected a formatted date and time string or a unix "
            "timestamp at line 2 column 20");
}

// Another process created the file between the first read and the create.
TEST_F(LoadGlobalConfig, ACreateThatLosesTheRaceTakesTheOtherFile) {
  RacingFileSystem racing(temp_.path(), kSettledFile);
  fs_ = &racing;
  welcome_in_hub_ = false;
  SharedGlobalConfig state = load();
  EXPECT_EQ(state.config.rlhf, true);
  // The other program's file has no hub port, and nothing migrates it, so it stays absent.
  EXPECT_EQ(state.config.corvane_hub_port, std::nullopt);
  EXPECT_FALSE(state.fault || state.write_blocked || state.is_new_install);
  EXPECT_EQ(test_support::read_file(file_), kSettledFile);
  // The loader reads the other file as an existing install, so no welcome page opens.
  EXPECT_TRUE(browser_.opened.empty());
}

TEST_F(LoadGlobalConfig, ACreateAndARetryThatBothFailGiveBlockedDefaults) {
  test_support::FaultyFileSystem faulty(real_fs_);
  // Only the first write fails, which is the create. The reread then finds no file, so the fault
  // is a file-system one and defaults are served with writes blocked.
  faulty.fail(test_support::FsStep::Write, 1, std::make_error_code(std::errc::no_space_on_device));
  fs_ = &faulty;
  SharedGlobalConfig state = load();
  EXPECT_FALSE(state.is_new_install);
  EXPECT_TRUE(state.write_blocked);
  ASSERT_TRUE(state.fault);
  EXPECT_THAT(*state.fault, StartsWith("Fs("));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(browser_.opened.empty());
}

class RefreshGlobalConfig : public LoadGlobalConfig {
 protected:
  // Writes the settled file and keeps the handle, so refresh calls can act on the loaded state.
  GlobalConfigHandle loaded() {
    test_support::write_file(file_, kSettledFile);
    return load_global_config(env());
  }
};

TEST_F(RefreshGlobalConfig, ReplacesTheRecordOnly) {
  auto handle = loaded();
  handle->state.write_blocked = true;
  handle->state.fault = "kept";
  test_support::write_file(file_, R"({"creation_time": "2030-01-01T00:00:00Z", "rlhf": false})");
  // Refresh replaces `state.config` only. `write_blocked` and `fault`, set here by hand, must come
  // through untouched.
  refresh_global_config(*handle);
  const GlobalConfig config = global_config_snapshot(handle);
  EXPECT_EQ(config.rlhf, false);
  // The new creation time has no fraction, so the id is its seconds times 10^9.
  EXPECT_EQ(config_user_id(config), "1893456000000000000");
  EXPECT_TRUE(handle->state.write_blocked);
  EXPECT_EQ(handle->state.fault, "kept");
}

// The install identity does not change with each edit of a file that lacks it.
TEST_F(RefreshGlobalConfig, AFileWithoutCreationTimeKeepsTheOneInForce) {
  auto handle = loaded();
  test_support::write_file(file_, R"({"rlhf": false})");
  refresh_global_config(*handle);
  EXPECT_EQ(global_config_snapshot(handle).rlhf, false);
  // The user id still carries the settled file's half-second fraction, taken from the record in
  // force before the refresh.
  EXPECT_EQ(config_user_id(global_config_snapshot(handle)), "1714979289500000000");
}

TEST_F(RefreshGlobalConfig, AFileThatDoesNotReadKeepsTheRecord) {
  auto handle = loaded();
  // One case has a syntax error and one has a wrong type; both are logged as JSON errors and leave
  // `rlhf` at its loaded value.
  for (const char* bad : {"{\"rlhf\": false,}", "{\"rlhf\": 3}"}) {
    test_support::write_file(file_, bad);
    log_.clear();
    refresh_global_config(*handle);
    EXPECT_EQ(global_config_snapshot(handle).rlhf, true);
    ASSERT_EQ(log_.containing("Could not refresh config: ").size(), 1u);
    EXPECT_THAT(log_.containing("Could not refresh config: ")[0].message,
                StartsWith("Could not refresh config: Json(Error("));
  }
  fs::remove(file_);
  log_.clear();
  refresh_global_config(*handle);
  EXPECT_THAT(load_lines(),
              ElementsAre(StartsWith("ERROR Could not refresh config: Fs(Error(Io(Os { code: 2")));
  EXPECT_EQ(global_config_snapshot(handle).rlhf, true);
}

// Pins the built-in hub version number.
TEST(HubVersion, IsNine) {
  EXPECT_EQ(builtin_hub_version(), 9u);
}

}  // namespace
}  // namespace global_config

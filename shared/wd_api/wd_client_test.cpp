/*
 * Tests the watchdog client from the config down to a started program: how a config becomes the
 * watchdog's command line, how the probe reads the lock on "watchdog.lock", how monitoring_dir
 * fails, and how start_watchdog and run_watchdog_client start, skip and retry. WatchdogFolders
 * supplies the config folder, a way to hold the watchdog lock from the test, and a record of each
 * program start. CapturedLog lets the tests check the exact log lines the client writes.
 */
#include "shared/wd_api/wd_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/panic_catcher.h"
#include "shared/wd_api/testing/watchdog_folders.h"

namespace wd_api::wd_client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::WatchdogFolders;

// The arguments come out in one fixed order, not the order the fields were set: here
// --log_to_stderr lands before --client although it was set after it. Options left unset produce
// nothing at all.
TEST(WatchdogArguments, EachOptionInItsPlaceAndOnlyWhenGiven) {
  WatchdogConfig example;
  example.log_level = logging::Level::Debug;
  example.client = "vim";
  example.log_to_stderr = true;
  example.client_metadata = {"a=1", "b=2"};
  // The level is printed in upper case, log_to_stderr is a bare flag, and client_metadata is one
  // flag followed by each entry.
  EXPECT_THAT(watchdog_arguments(example),
              ElementsAre("--log-level", "DEBUG", "--log_to_stderr", "--client", "vim",
                          "--client-metadata", "a=1", "b=2"));

  // Starting from the first config and filling in every remaining option shows where each one
  // sits; each list's values follow its single flag.
  WatchdogConfig all = example;
  all.tls_config = std::vector<std::string>{"insecure=true", "ca_certs=/c.pem"};
  all.log_level = logging::Level::Off;
  // A path byte that is not valid UTF-8 is not passed byte for byte; it comes out as the three
  // bytes in the expectation.
  all.log_file_path = std::string("/logs/\xff.log");
  all.report_file = "/r.json";
  all.notify_url = "https://n.test";
  EXPECT_THAT(watchdog_arguments(all),
              ElementsAre("--tls_config", "insecure=true", "ca_certs=/c.pem", "--log-level", "OFF",
                          "--log-file-path", "/logs/\xEF\xBF\xBD.log", "--report-file", "/r.json",
                          "--log_to_stderr", "--notify-url", "https://n.test", "--client", "vim",
                          "--client-metadata", "a=1", "b=2"));

  // A present but empty list still gives its flag with no values, while a default config gives no
  // arguments.
  WatchdogConfig empty_lists;
  empty_lists.tls_config = std::vector<std::string>{};
  EXPECT_THAT(watchdog_arguments(empty_lists), ElementsAre("--tls_config"));
  EXPECT_TRUE(watchdog_arguments(WatchdogConfig{}).empty());
}

// Only a lock held by another open file counts; a missing file and an unlocked file both read as
// no watchdog running.
TEST(WatchdogProbe, OnlyALockHeldElsewhereMeansAWatchdogRuns) {
  WatchdogFolders folders;
  const auto monitoring = monitoring_dir(folders.file_system());
  EXPECT_TRUE(std::filesystem::is_directory(monitoring));
  EXPECT_FALSE(watchdog_runs(monitoring));  // no file
  test_support::write_file(monitoring / "watchdog.lock", "");
  EXPECT_FALSE(watchdog_runs(monitoring));  // nobody holds it
  {
    auto held = folders.hold_watchdog_lock();
    EXPECT_TRUE(watchdog_runs(monitoring));
    // A second probe while the lock is held gives the same answer, so a probe keeps no lock of its
    // own.
    EXPECT_TRUE(watchdog_runs(monitoring));  // the probe released its own attempt
  }
  // Leaving the scope releases the held lock, and the probe reads false again.
  EXPECT_FALSE(watchdog_runs(monitoring));
  // The probe never creates or writes the file.
  EXPECT_EQ(test_support::read_file(monitoring / "watchdog.lock"), "");
}

// monitoring_dir reports failures by panicking, not by returning, so each case is run where a
// panic can be caught and its message read.
TEST(MonitoringDir, FailuresStopTheThreadWithTheirMessages) {
  test_support::TempDir temp("wd_dir");
  test_support::write_file(temp / "file", "not a folder");
  // Only config_dir is overridden, so it fails with NoConfigDir.
  struct NoConfig : mock_fs::SystemFileSystem {
    std::expected<mock_fs::Path, mock_fs::FsError> config_dir() const override {
      return std::unexpected(mock_fs::FsError::of(mock_fs::FsErrorKind::NoConfigDir));
    }
  };
  test_support::PanicCatcher catcher;
  // Gives the last caught panic message, or "no panic" when monitoring_dir returned normally, so a
  // missing panic fails the HasSubstr check.
  auto message_of = [&](const mock_fs::FileSystem& fs) -> std::string {
    // The panic ends this "thread" here: it is caught as the thread's entry would.
    panic_support::run_catching_panics([&] { monitoring_dir(fs); });
    return catcher.messages().empty() ? "no panic" : catcher.messages().back();
  };
  EXPECT_THAT(message_of(NoConfig()), HasSubstr("no config directory"));
  // A regular file is given where a folder is needed, so creating "monitoring" fails.
  EXPECT_THAT(message_of(mock_fs::FileSystemWithOverrides(std::nullopt, temp / "file")),
              HasSubstr("could not create monitoring directory"));
}

// The config points watchdog_path at the program that WatchdogFolders provides and sets a client
// and one metadata entry. The limiter allows 100 starts per hour, so it never refuses here.
class StartWatchdog : public ::testing::Test {
 protected:
  WatchdogConfig config() const {
    WatchdogConfig c;
    c.watchdog_path = folders_.stand_in().string();
    c.client = "vim";
    c.client_metadata = {"k=v"};
    return c;
  }
  WatchdogFolders folders_;
  test_support::CapturedLog log_;
  util::RateLimiter generous_{1h, 100};
};

TEST_F(StartWatchdog, StartsTheProgramWithItsCommandLineWhenNoneRuns) {
  ASSERT_TRUE(start_watchdog(folders_.file_system(), config(), generous_));
  EXPECT_TRUE(log_.has_line("INFO watchdog_api::wd_client Starting watchdog..."));
  // The program records its own start, which can arrive after start_watchdog returns, so the test
  // waits for it. "locked":true shows the started program took the lock.
  ASSERT_TRUE(folders_.wait_for_starts(1));
  EXPECT_THAT(folders_.starts()[0],
              HasSubstr(R"("args":["--client","vim","--client-metadata","k=v"],"locked":true)"));
}

// A running watchdog and a limiter with no allowance both count as success, with no start and no
// info line.
TEST_F(StartWatchdog, NothingIsStartedOrLoggedWhileOneRunsOrTheLimiterRefuses) {
  {
    auto held = folders_.hold_watchdog_lock();
    ASSERT_TRUE(start_watchdog(folders_.file_system(), config(), generous_));
  }
  util::RateLimiter spent(1h, 0);
  ASSERT_TRUE(start_watchdog(folders_.file_system(), config(), spent));
  EXPECT_TRUE(log_.messages(logging::Level::Info, kTarget).empty());
  // The pause gives a start that should not have happened time to appear in starts().
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(folders_.starts().empty());
}

// A program path that does not exist makes both attempts fail with the system's text. A 10 ms
// pause shows as 0 whole seconds. There is one warning before the retry and two "Starting
// watchdog..." lines, so the retry really calls start_watchdog again.
TEST_F(StartWatchdog, AMissingProgramFailsTwiceWithTheSystemsText) {
  WatchdogConfig missing = config();
  missing.watchdog_path = (folders_.config() / "WD-Corvane.exe").string();
  auto started = run_watchdog_client(folders_.file_system(), missing, generous_, 10ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(),
            "watchdog client failed with error: No such file or directory (os error 2)");
  EXPECT_EQ(log_.messages(logging::Level::Warn, kTarget),
            std::vector<std::string>{"watchdog client failed with error: No such file or "
                                     "directory (os error 2), trying again in 0 seconds"});
  EXPECT_EQ(log_.containing("Starting watchdog...").size(), 2u);
}

}  // namespace
}  // namespace wd_api::wd_client

/*
 * Tests cover the keep-alive name and stamp helpers, the disable switch, the client handle, the
 * bark loop and new_watchdog_client. The BarkLoop fixture runs a real bark thread over a file in a
 * fresh monitoring folder. FakeClocks drive both limiters by a hand-moved monotonic clock and make
 * every stamp predictable: the fixed wall start plus the number of wall readings so far. Because
 * the thread is detached, each bark first waits for its trace line and then for the bark limiter's
 * counted decision, so assertions never race the thread. Tests that must not start a watchdog take
 * the watchdog lock before spawning.
 */
#include "shared/wd_api/keep_alive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/platform/process_info.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "shared/wd_api/testing/watchdog_folders.h"

namespace wd_api::wd_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeClocks;
using ::testing::HasSubstr;
using testing::WatchdogFolders;

constexpr const char* kBarkLine = "TRACE watchdog_api::wd_client bark at watchdog";

TEST(KeepAliveFile, NamedByProcessIdAndFullProgramName) {
  // The extension stays part of the name.
  EXPECT_EQ(keep_alive_file_name(8124, "example.exe"), "8124-example.exe");
  EXPECT_EQ(keep_alive_file_name(8124, std::nullopt), "8124-Unknown");
}

TEST(KeepAliveStamp, WholeMillisecondsSince1970AndZeroBefore) {
  using std::chrono::system_clock;
  using namespace std::chrono;
  // The extra 999 us is dropped, not rounded, so the stamp ends in 123 and not 124.
  const auto new_year_2021 = sys_days{2021y / January / 1} + 123ms + 999us;
  EXPECT_EQ(unix_millis(new_year_2021), 1'609'459'200'123u);
  // The epoch itself and any earlier time both stamp 0.
  EXPECT_EQ(unix_millis(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_millis(sys_days{1969y / December / 31}), 0u);
}

TEST(KeepAliveSwitch, OnlyTheExactWordTrueDisables) {
  test_support::EnvScope env;
  struct Case {
    const char* value;
    bool disabled;
  };
  // Only the exact lower-case word disables; nullptr unsets the variable, which leaves the client
  // enabled like every other value here.
  for (const Case& c : {Case{"true", true}, Case{"TRUE", false}, Case{"True", false},
                        Case{"1", false}, Case{"", false}, Case{nullptr, false}}) {
    env.set("CORVANE_DISABLE_WD", c.value);
    EXPECT_EQ(watchdog_disabled(), c.disabled) << (c.value ? c.value : "unset");
  }
}

TEST(WatchdogClient, ABarkOnAClosedChannelIsLoggedAndReturns) {
  test_support::CapturedLog log;
  auto [sender, receiver] = async_world::unbounded_channel<Bark>();
  WatchdogClient client(std::move(sender));
  { auto gone = std::move(receiver); }
  client.bark();
  EXPECT_TRUE(
      log.has_line("ERROR watchdog_api::wd_client Failed to send watchdog bark message: "
                   "sending on a closed channel"));
}

// A bark thread over a keep-alive file in a fresh monitoring folder, with
// fake clocks for both limiters and the stamps.
class BarkLoop : public ::testing::Test {
 protected:
  BarkLoop() {
    config_.watchdog_path = folders_.stand_in().string();
    // Only the bark limiter is counted, so counted_readings equals the number of bark decisions
    // and start decisions never disturb it.
    config_.bark_limiter = clocks_.limiter(1s, 3, /*counted=*/true);
    // Ten starts per hour, uncounted.
    config_.start_limiter = clocks_.limiter(3600s, 10);
    // spawn opens its file inside this folder, so the folder must exist first.
    std::filesystem::create_directories(folders_.monitoring());
  }

  WatchdogClient spawn(bool with_file = true) {
    // Left null when with_file is false, which makes spawn_bark_thread return a disabled client.
    SharedKeepAliveFile file;
    if (with_file) {
      // CreateTruncate gives an empty file, which the tests compare against before the first
      // stamp.
      auto opened = platform::File::open(path_, platform::OpenMode::CreateTruncate);
      EXPECT_TRUE(opened);
      file = std::make_shared<KeepAliveFile>(std::move(*opened));
    }
    return spawn_bark_thread(folders_.file_system(), path_, config_, file, clocks_.wall());
  }

  // Sends `count` barks and waits until the bark limiter has decided on
  // them all (a disabled client: until the thread has taken them).
  void bark(const WatchdogClient& client, int count = 1) {
    for (int i = 0; i < count; ++i) client.bark();
    // barks_ is a running total, so the waits below compare against every bark sent so far, not
    // just this batch.
    barks_ += count;
    ASSERT_TRUE(log_.wait_for("bark at watchdog", barks_));
    // A disabled client never consults the limiter, so there the trace lines are the only signal.
    if (limited_) {
      const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
      while (clocks_.counted_readings->load() < int(barks_) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      // Refused barks leave no mark in the file, so this count is the only proof they were decided
      // before the test moves on.
      ASSERT_EQ(clocks_.counted_readings->load(), int(barks_));
    }
  }
  // The stamp of the Nth wall-clock reading.
  static std::string stamp(int reading) { return std::to_string(FakeClocks::kWallStart + reading); }
  // Waits until the file holds `text`.
  bool wait_for_content(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
    // The thread writes asynchronously, so the file is polled until it matches or the hang guard
    // expires.
    while (test_support::read_file(path_) != text) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  WatchdogFolders folders_;
  test_support::CapturedLog log_;
  FakeClocks clocks_;
  WatchdogConfig config_;
  // An arbitrary name, unlike the process's own file used by NewWatchdogClient.
  std::filesystem::path path_ = folders_.monitoring() / "4242-Corvane-dive-local";
  std::size_t barks_ = 0;
  // Whether the bark limiter counts its decisions.
  bool limited_ = true;
};

// With three barks a second, ten barks at one instant are accepted three times, so the clock is
// read three times and the file holds stamp(3).
TEST_F(BarkLoop, TenBarksInOneInstantGiveThreeStampsAndTimeFreesTheLimit) {
  auto watchdog = folders_.hold_watchdog_lock();
  auto client = spawn();
  EXPECT_EQ(test_support::read_file(path_), "");  // empty until the first stamp
  bark(client, 10);
  EXPECT_EQ(log_.containing("bark at watchdog").size(), 10u);
  EXPECT_EQ(clocks_.wall_readings->load(), 3);
  EXPECT_EQ(test_support::read_file(path_), stamp(3));

  // At 999 ms the three accepted barks are still in the window, so this bark is refused and reads
  // no clock.
  clocks_.advance(999ms);
  bark(client);
  EXPECT_EQ(clocks_.wall_readings->load(), 3);
  // At exactly 1000 ms they expire, the bark is accepted and the fourth reading is stamped.
  clocks_.advance(1ms);
  bark(client);
  EXPECT_TRUE(wait_for_content(stamp(4)));
  // A watchdog ran throughout: none was started, nothing went wrong.
  EXPECT_TRUE(log_.containing("Starting watchdog").empty());
  EXPECT_TRUE(log_.messages(logging::Level::Error, kTarget).empty());
}

TEST_F(BarkLoop, AStampReplacesTheLastOneFromTheStart) {
  auto watchdog = folders_.hold_watchdog_lock();
  test_support::write_file(path_, "");
  auto client = spawn();
  // Seventeen digits replace the empty file after spawn.
  test_support::write_file(path_, "99999999999999999");  // longer than a stamp
  bark(client);
  // The 13-digit stamp overwrites from offset 0 without truncating, so 17 − 13 = 4 nines remain.
  EXPECT_TRUE(wait_for_content(stamp(1) + "9999"));
}

TEST_F(BarkLoop, ADeletedFileIsMadeAgainAndStamped) {
  auto watchdog = folders_.hold_watchdog_lock();
  auto client = spawn();
  // Removed after spawn, so the thread's open handle points at a file that is gone.
  std::filesystem::remove(path_);
  bark(client);
  EXPECT_TRUE(wait_for_content(stamp(1)));
  EXPECT_TRUE(log_.has_line("TRACE watchdog_api::wd_client file " + path_.string() +
                            " should have been existing but not found, recreating"));
}

// The failed bark reads no wall clock, which is why the later success stamps reading 1.
TEST_F(BarkLoop, ALockHeldElsewhereRefusesTheStampUntilItIsReleased) {
  auto watchdog = folders_.hold_watchdog_lock();
  auto client = spawn();
  {
    auto other = platform::LockFile::open(path_);
    ASSERT_TRUE(other);
    // Taken without waiting; the bark thread's own lock attempt must then fail.
    ASSERT_TRUE(other->lock_exclusive(true));
    bark(client);
    ASSERT_TRUE(log_.wait_for("Failed to bark"));
    EXPECT_TRUE(
        log_.has_line("ERROR watchdog_api::wd_client Failed to bark: watchdog client "
                      "failed with error: client could not lock keep alive file"));
    // Nothing was written while the lock was held elsewhere.
    EXPECT_EQ(test_support::read_file(path_), "");
  }
  bark(client);
  EXPECT_TRUE(wait_for_content(stamp(1)));
}

TEST_F(BarkLoop, WithoutAWatchdogEachStampStartsOneTenTimesAnHourAtMost) {
  // A program that never takes the lock: every accepted bark finds none running.
  config_.watchdog_path = "/bin/true";
  // Raised to 100 per second so every bark reaches the start check and only the start limiter
  // refuses.
  config_.bark_limiter = clocks_.limiter(1s, 100, /*counted=*/true);
  auto client = spawn();
  for (int i = 1; i <= 12; ++i) {
    bark(client);
    // The stamp is written also when the start limiter refused.
    ASSERT_TRUE(wait_for_content(stamp(i)));
    // Starts 11 and 12 are refused, so the count stops at 10.
    EXPECT_EQ(log_.containing("Starting watchdog...").size(), std::size_t(std::min(i, 10)));
  }
  // All ten starts happened at monotonic time 0, so after exactly 3600 s every one expires and the
  // next bark starts again.
  clocks_.advance(3600s);
  bark(client);
  ASSERT_TRUE(wait_for_content(stamp(13)));
  EXPECT_EQ(log_.containing("Starting watchdog...").size(), 11u);
}

TEST_F(BarkLoop, AWatchdogThatCannotStartLeavesNoStampAndTheFileUnlocked) {
  // A path that does not exist, so spawning fails inside the child thread and is reported back.
  config_.watchdog_path = (folders_.config() / "WD-Corvane.exe").string();
  auto client = spawn();
  bark(client);
  ASSERT_TRUE(log_.wait_for("Failed to bark"));
  EXPECT_TRUE(
      log_.has_line("ERROR watchdog_api::wd_client Failed to bark: watchdog client "
                    "failed with error: No such file or directory (os error 2)"));
  // The failed start ends the bark before the clock is read, so nothing is stamped.
  EXPECT_EQ(clocks_.wall_readings->load(), 0);
  auto probe = platform::LockFile::open(path_);
  ASSERT_TRUE(probe);
  // The probe gets the lock at once, so the bark thread did not keep it after failing.
  EXPECT_TRUE(probe->lock_exclusive(true));
}

TEST_F(BarkLoop, AClockBefore1970StampsZeroAndTheThreadGoesOn) {
  auto watchdog = folders_.hold_watchdog_lock();
  auto readings = std::make_shared<std::atomic<int>>(0);
  auto client = spawn_bark_thread(
      folders_.file_system(), path_, config_,
      std::make_shared<KeepAliveFile>(
          *platform::File::open(path_, platform::OpenMode::CreateTruncate)),
      [readings] {
        // First before 1970, then a normal time.
        return ++*readings == 1 ? std::chrono::system_clock::time_point(-5s)
                                : std::chrono::system_clock::time_point(1'700'000'000'000ms);
      });
  bark(client);
  // The reading before the epoch stamps 0 instead of stopping the thread.
  EXPECT_TRUE(wait_for_content("0"));
  bark(client);
  // The longer stamp covers the earlier "0" completely.
  EXPECT_TRUE(wait_for_content("1700000000000"));
  EXPECT_TRUE(log_.messages(logging::Level::Error, kTarget).empty());
}

TEST_F(BarkLoop, ADisabledClientOnlyLogsItsBarks) {
  auto client = spawn(/*with_file=*/false);
  // Set after spawn but before the first bark, which is all the bark helper needs.
  limited_ = false;
  bark(client, 5);
  ASSERT_TRUE(log_.wait_for("client is disabled, not actually barking", 5));
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back("bark at watchdog");
    expected.push_back("client is disabled, not actually barking");
  }
  std::vector<std::string> ours;
  for (const auto& record : log_.records()) {
    if (record.target == kTarget) ours.push_back(record.message);
  }
  // Records must alternate strictly, one bark line and one disabled line per bark.
  EXPECT_EQ(ours, expected);
  // A disabled client never creates the keep-alive file.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

class NewWatchdogClient : public BarkLoop {
 protected:
  // Built from the current process id and image name, the same way new_watchdog_client names its
  // file.
  std::filesystem::path own_file() const {
    const auto pid = platform::current_process_id();
    return folders_.monitoring() / keep_alive_file_name(pid, platform::process_image_name(pid));
  }
};

TEST_F(NewWatchdogClient, MakesTheOwnKeepAliveFileAndStartsTheWatchdog) {
  auto client = new_watchdog_client(folders_.file_system(), config_, clocks_.wall());
  ASSERT_TRUE(client);
  // The test binary's name.
  EXPECT_EQ(own_file().filename().string(),
            std::to_string(platform::current_process_id()) + "-shared_wd_api_test");
  EXPECT_TRUE(std::filesystem::exists(own_file()));
  // Creating the client does not stamp; the file stays empty until a bark.
  EXPECT_EQ(test_support::read_file(own_file()), "");
  // The watchdog program records one line per start, so this proves the first start took place.
  ASSERT_TRUE(folders_.wait_for_starts(1));
  EXPECT_TRUE(log_.has_line("INFO watchdog_api::wd_client Initializing watchdog client..."));
  EXPECT_TRUE(log_.has_line("INFO watchdog_api::wd_client Starting watchdog..."));
}

TEST_F(NewWatchdogClient, DisabledItMakesOnlyTheFolder) {
  folders_.env().set("CORVANE_DISABLE_WD", "true");
  // Removed so the check below proves new_watchdog_client made the folder itself.
  std::filesystem::remove_all(folders_.monitoring());
  auto client = new_watchdog_client(folders_.file_system(), config_, clocks_.wall());
  ASSERT_TRUE(client);
  EXPECT_TRUE(std::filesystem::is_directory(folders_.monitoring()));
  EXPECT_TRUE(std::filesystem::is_empty(folders_.monitoring()));
  EXPECT_TRUE(log_.has_line(
      "INFO watchdog_api::wd_client CORVANE_DISABLE_WD is set to true. This means that no "
      "watchdog will actually run and the watchdog client becomes nop."));
  client->bark();
  ASSERT_TRUE(log_.wait_for("client is disabled, not actually barking"));
  // Leaves the thread time to do anything it should not, so the empty checks below mean something.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(folders_.starts().empty());
  EXPECT_TRUE(std::filesystem::is_empty(folders_.monitoring()));
}

TEST_F(NewWatchdogClient, AKeepAliveFileThatCannotBeMadeFailsAfterTheStart) {
  // A directory where the file should be makes opening it fail.
  std::filesystem::create_directories(own_file());  // a folder in its place
  auto client = new_watchdog_client(folders_.file_system(), config_, clocks_.wall());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "Is a directory (os error 21)");
  // The watchdog start comes before the file is opened, so it happened despite the error.
  ASSERT_TRUE(folders_.wait_for_starts(1));

  config_.nop_on_failure = true;
  // With nop_on_failure set, the same failure yields a client instead of an error.
  EXPECT_TRUE(new_watchdog_client(folders_.file_system(), config_, clocks_.wall()));
}

}  // namespace
}  // namespace wd_api::wd_client

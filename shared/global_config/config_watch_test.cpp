/*
 * Tests the configuration watcher on a real temporary folder: each test writes an initial file
 * with port 1, starts a watch over a shared record, then changes files while polling the record's
 * port and counting the watcher's event log lines. The count after each pause is cumulative, which
 * is how the tests check that every change refreshed exactly once and that sibling files refreshed
 * nothing. Failed reads leave the last good record in force.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"
#include "shared/global_config/shared_global_config.h"

namespace global_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Logged once for each event the watcher acts on, so counting these lines counts refreshes.
constexpr const char* kSawEvent = "Config directory saw event ";

// A minimal configuration text whose port is the only value the tests vary.
std::string file_text(std::uint32_t port) {
  return R"({"creation_time": "2024-05-06T07:08:09Z", "corvane_hub_port": )" +
         std::to_string(port) + "}";
}

class ConfigWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    test_support::write_file(file_, file_text(1));
  }
  // The record and the watch over the folder as it stands.
  void start() {
    handle_ = std::make_shared<GlobalConfigSlot>();
    handle_->state.fs = &fs_;
    // Without a file there is nothing to read, so the record starts empty and only the watch can
    // fill it.
    if (fs::exists(file_)) refresh_global_config(*handle_);
    watch_ = start_config_watcher(file_, handle_);
    // A fatal assertion inside a helper returns only from start, so the calling test goes on
    // unless it checks for the failure itself.
    ASSERT_NE(watch_, nullptr);
  }
  std::optional<std::uint16_t> port() const {
    return global_config_snapshot(handle_).corvane_hub_port;
  }
  // Soon after the change; the bound only guards against a hang.
  bool port_becomes(std::uint16_t expected) const {
    const auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (std::chrono::steady_clock::now() < until) {
      if (port() == expected) return true;
      std::this_thread::sleep_for(5ms);
    }
    return port() == expected;
  }
  // Refreshes seen so far, after a pause long enough for a late duplicate.
  std::size_t refreshes_after_pause() const {
    std::this_thread::sleep_for(400ms);
    return log_.containing(kSawEvent).size();
  }

  test_support::TempDir temp_{"config_watch"};
  fs::path folder_ = temp_ / "config";
  fs::path file_ = folder_ / kConfigFileName;
  mock_fs::FileSystemWithOverrides fs_{std::nullopt, folder_};
  // Trace level, so the per-event lines are captured.
  test_support::CapturedLog log_{logging::Level::Trace};
  GlobalConfigHandle handle_;
  std::unique_ptr<ConfigWatch> watch_;
};

TEST_F(ConfigWatcher, EachKindOfChangeRefreshesOnce) {
  start();
  ASSERT_EQ(port(), 1);
  // A rename within the folder.
  test_support::write_file(folder_ / "next.tmp", file_text(2));
  fs::rename(folder_ / "next.tmp", file_);
  EXPECT_TRUE(port_becomes(2));
  // The rename must add exactly one event line, though it touches two names in the folder.
  EXPECT_EQ(refreshes_after_pause(), 1u);
  // The facade's atomic write, from a temporary folder beside the file.
  ASSERT_TRUE(fs_.write(file_, file_text(3), /*atomic=*/true));
  EXPECT_TRUE(port_becomes(3));
  EXPECT_EQ(refreshes_after_pause(), 2u);
  // A write in place.
  test_support::write_file(file_, file_text(4));
  EXPECT_TRUE(port_becomes(4));
  EXPECT_EQ(refreshes_after_pause(), 3u);
  // Deleted: the refresh fails and the record stays; created again: read.
  fs::remove(file_);
  EXPECT_TRUE(log_.wait_for("Could not refresh config: Fs("));
  EXPECT_EQ(port(), 4);
  // The failed read after removal still counts as a refresh: four so far.
  EXPECT_EQ(refreshes_after_pause(), 4u);
  test_support::write_file(file_, file_text(5));
  EXPECT_TRUE(port_becomes(5));
  EXPECT_EQ(refreshes_after_pause(), 5u);
}

TEST_F(ConfigWatcher, SiblingFilesDoNothing) {
  start();
  test_support::write_file(folder_ / "Corvane.toml", "x = 1");
  // This name differs from the watched one only in case, and the next file sits in a subfolder;
  // neither may trigger a refresh.
  test_support::write_file(folder_ / "corvane_config.JSON", file_text(7));
  fs::create_directories(folder_ / "sub");
  test_support::write_file(folder_ / "sub" / kConfigFileName, file_text(8));
  EXPECT_EQ(refreshes_after_pause(), 0u);
  EXPECT_EQ(port(), 1);
  EXPECT_TRUE(log_.containing("Could not refresh").empty());
}

TEST_F(ConfigWatcher, ABadFileKeepsTheRecordInForce) {
  start();
  // The trailing comma makes this invalid JSON, so the refresh fails and port 1 stays.
  test_support::write_file(file_, "{\"corvane_hub_port\": 9,}");
  EXPECT_TRUE(log_.wait_for("Could not refresh config: Json(Error("));
  EXPECT_EQ(port(), 1);
  test_support::write_file(file_, file_text(6));
  EXPECT_TRUE(port_becomes(6));
}

// A configuration created after the start is still seen, through the folder.
TEST_F(ConfigWatcher, AFileThatDoesNotExistYetIsWatchedThroughItsFolder) {
  fs::remove(file_);
  start();
  // Starting without the file may log one failed watch, tolerated as long as the folder still
  // brings later writes.
  EXPECT_TRUE(log_.containing("Could not watch").size() <= 1);
  test_support::write_file(file_, file_text(9));
  EXPECT_TRUE(port_becomes(9));
  test_support::write_file(file_, file_text(10));
  EXPECT_TRUE(port_becomes(10));
}

TEST_F(ConfigWatcher, AMissingFolderIsLoggedAndStartsNothing) {
  handle_ = std::make_shared<GlobalConfigSlot>();
  handle_->state.fs = &fs_;
  const fs::path missing = temp_ / "absent" / kConfigFileName;
  // No watch comes back when the folder is absent, and the log names the folder, not the file.
  EXPECT_EQ(start_config_watcher(missing, handle_), nullptr);
  EXPECT_TRUE(log_.has_line("ERROR global_config::global_config Could not watch " +
                            (temp_ / "absent").string() +
                            ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace global_config

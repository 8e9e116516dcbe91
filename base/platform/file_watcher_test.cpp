#include "base/platform/file_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FileEvent::Kind;

// Collects what the watcher delivers.
struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> seen;

  FileWatcher::Sink sink() {
    return [this](FileEvent event) {
      std::lock_guard lock(mutex);
      seen.push_back(debug_text(event));
      arrived.notify_all();
    };
  }
  // What arrived once `count` events have, however late on a busy machine,
  // and a pause longer than the debounce has shown no more.
  std::vector<std::string> settled(std::size_t count) {
    {
      std::unique_lock lock(mutex);
      arrived.wait_for(lock, test_support::kHangGuard, [&] { return seen.size() >= count; });
    }
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST(FileWatcher, RenamesArePairedAndBurstsMerged) {
  test_support::TempDir dir{"watcher"};
  const fs::path file = dir / "c.json";
  test_support::write_file(file, "1");
  Events events;
  auto watcher = FileWatcher::create(events.sink(), 100ms);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(file));
  ASSERT_TRUE((*watcher)->watch(dir.path()));

  test_support::write_file(dir / "n.tmp", "2");
  fs::rename(dir / "n.tmp", file);
  EXPECT_THAT(events.settled(1),
              ::testing::ElementsAre(debug_text({Kind::Rename, {dir / "n.tmp", file}})));

  // Writes in a burst, seen by both watches, are one event.
  for (int i = 0; i < 5; ++i) test_support::write_file(file, std::to_string(i));
  auto seen = events.settled(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], debug_text({Kind::Write, {file}}));

  // The replaced file is watched again: a write in place is still seen.
  fs::remove(file);
  EXPECT_EQ(events.settled(3).back(), debug_text({Kind::Remove, {file}}));
  test_support::write_file(file, "new");
  EXPECT_EQ(events.settled(4).back(), debug_text({Kind::Create, {file}}));
  EXPECT_EQ(events.settled(4).size(), 4u);
  fs::rename(file, dir / "away");
  EXPECT_EQ(events.settled(5).back(), debug_text({Kind::Rename, {file, dir / "away"}}));
}

TEST(FileWatcher, AMissingFileIsAnErrorAndAFolderIsNotRecursive) {
  test_support::TempDir dir{"watcher"};
  fs::create_directories(dir / "sub");
  Events events;
  auto watcher = FileWatcher::create(events.sink(), 100ms);
  ASSERT_TRUE(watcher);
  auto missing = (*watcher)->watch(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  test_support::write_file(dir / "sub" / "deep", "x");
  EXPECT_TRUE(events.settled(0).empty());
}

// Destroying the watcher stops its thread and releases the sink at once.
TEST(FileWatcher, StopsCleanlyAndReleasesTheSink) {
  test_support::TempDir dir{"watcher"};
  auto alive = std::make_shared<int>(0);
  {
    auto watcher = FileWatcher::create([alive](FileEvent) {}, 100ms);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(dir.path()));
    test_support::write_file(dir / "f", "x");
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace platform

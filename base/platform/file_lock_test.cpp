/*
 * Tests flock behaviour through LockFile and the File helpers. Separate opens within one process
 * contend like separate processes. Open failures stay distinct from a held lock. A read-only probe
 * sees a writer's lock. The bounded wait is raced against a second thread.
 */
#include "base/platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Each LockFile::open makes its own open file description, so the second is refused even though
// both live in this process.
TEST(FileLock, TwoOpensInOneProcessConflictAndClosingReleases) {
  test_support::TempDir dir("platform_lock");
  auto path = dir / "x.lock";
  // The content written first shows later that opening a lock file never truncates it.
  std::ofstream(path) << "kept";

  auto first = LockFile::open(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->lock_exclusive(true));
  {
    auto second = LockFile::open(path);
    ASSERT_TRUE(second);
    auto refused = second->lock_exclusive(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FileLockErrorKind::HeldByAnother);
    EXPECT_NE(refused.error().message().find("held by another process"), std::string::npos);
  }
  ASSERT_TRUE(first->unlock());
  auto third = LockFile::open(path);
  ASSERT_TRUE(third->lock_exclusive(true));
  { auto gone = std::move(*third); }  // closing releases
  EXPECT_TRUE(first->lock_exclusive(true));
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "kept");
}

TEST(FileLock, OpenFailuresAreNotMistakenForAHeldLock) {
  test_support::TempDir dir("platform_lock");
  std::ofstream(dir / "plain") << "x";
  // The three paths are a missing parent folder, a regular file used as a parent, and the temp
  // folder itself, which File::open refuses as a directory. Each must report Open, never
  // HeldByAnother.
  for (auto path : {dir / "missing" / "x.lock", dir / "plain" / "x.lock", dir.path()}) {
    auto opened = LockFile::open(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().kind, FileLockErrorKind::Open);
    EXPECT_EQ(opened.error().message().rfind("could not open the lock file: ", 0), 0u);
  }
}

TEST(FileLock, ProbeOpensOnlyAnExistingFileAndSeesALockOnAWrittenFile) {
  test_support::TempDir dir("platform_lock");
  auto path = dir / "probe.lock";
  auto missing = LockFile::open_existing(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileLockErrorKind::Open);
  // A failed probe must not have created the file.
  EXPECT_FALSE(fs::exists(path));

  auto written = File::open(path, OpenMode::CreateTruncate);
  ASSERT_TRUE(written);
  ASSERT_TRUE(lock_exclusive(*written, true));
  auto probe = LockFile::open_existing(path);
  ASSERT_TRUE(probe);
  auto refused = probe->lock_exclusive(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileLockErrorKind::HeldByAnother);
  ASSERT_TRUE(unlock(*written));
  EXPECT_TRUE(probe->lock_exclusive(true));
  // The probe's lock now keeps the writer out.
  EXPECT_EQ(lock_exclusive(*written, true).error().kind, FileLockErrorKind::HeldByAnother);
}

TEST(FileLock, ABoundedWaitTakesALockLetGoInTimeAndGivesUpOnOneThatIsNot) {
  using namespace std::chrono_literals;
  test_support::TempDir dir("platform_lock");
  struct Case {
    std::chrono::milliseconds wait;
    std::optional<std::chrono::milliseconds> released_after;  // none: held throughout
    bool taken;
  };
  // The 0ms and 300ms cases never release and must give up with HeldByAnother no earlier than the
  // wait. The 20s case is released after 100ms, so only that release can end it well within the
  // bound.
  const Case cases[] = {
      {0ms, std::nullopt, false},
      {300ms, std::nullopt, false},
      {20s, 100ms, true},
  };
  for (const Case& c : cases) {
    // A folder lock needs no lock file. Each case makes a fresh holder and waiter, whose
    // descriptors close at the end of the iteration.
    auto holder = LockFile::open_folder(dir.path());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->lock_exclusive(true));
    auto waiter = LockFile::open_folder(dir.path());
    ASSERT_TRUE(waiter);
    const auto started = std::chrono::steady_clock::now();
    // The attempt runs on its own thread so this thread can release the holder while the waiter is
    // still trying.
    auto attempt =
        std::async(std::launch::async, [&] { return waiter->lock_exclusive_within(c.wait); });
    if (c.released_after) {
      std::this_thread::sleep_for(*c.released_after);
      ASSERT_TRUE(holder->unlock());
    }
    const bool ended =
        attempt.wait_for(c.wait + test_support::kHangGuard) == std::future_status::ready;
    (void)holder->unlock();  // lets a call that did not end go
    // A failed assertion returns and destroys the std::async future, whose destructor waits for
    // the task. The unlock above is what lets such a task end.
    ASSERT_TRUE(ended) << "a wait of " << c.wait.count() << " ms did not end";
    auto taken = attempt.get();
    EXPECT_EQ(taken.has_value(), c.taken) << c.wait.count();
    if (!c.taken) {
      EXPECT_EQ(taken.error().kind, FileLockErrorKind::HeldByAnother);
      // The elapsed time is at least the wait, which shows the attempt gave up only at its
      // deadline.
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.wait);
    }
  }
}

}  // namespace
}  // namespace platform

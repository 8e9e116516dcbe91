/*
 * Checks with_file_lock and its helpers against a real lock file in a fresh temporary folder. A
 * forked child holds the lock to test refusal and waiting across processes. Further tests cover
 * two calls in one process, a process spawned while the lock is held, a file that is never
 * truncated, open failures and their kinds, the data file path, the order of trace lines, and path
 * quoting.
 */
#include "base/locking/named_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "base/platform/process.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/temp_dir.h"

namespace locking {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder holding the lock file path.
class NamedLock : public ::testing::Test {
 protected:
  test_support::TempDir temp_{"named_lock"};
  // temp_ must stay declared first, because dir_ binds to its path and lock_ is built from dir_
  // during member initialisation.
  const fs::path& dir_ = temp_.path();
  fs::path lock_ = dir_ / "Corvane-dive-local.lock1a2b3c4d";
};

// A child process that takes the lock and holds it until told to let go.
class HoldingChild {
 public:
  // Two pipes make the handshake. The child writes one byte once it holds the lock, then blocks
  // reading until the parent writes. The parent blocks until that byte arrives, so the lock is
  // held by the time the constructor returns.
  explicit HoldingChild(const fs::path& lock) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    pid_ = fork();
    // In the child, which takes the lock with fail_immediately and exits 0 only if the whole
    // locked call succeeded.
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      auto held = with_file_lock(lock, true, [&](const fs::path&) {
        char c = 'L';
        (void)!write(from_child[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        return 0;
      });
      // _exit ends the child without running the parent's atexit handlers or static destructors.
      _exit(held ? 0 : 1);
    }
    // Closing the unused ends lets the parent's read see end of file, instead of hanging, if the
    // child dies without writing.
    close(to_child[0]);
    close(from_child[1]);
    release_fd_ = to_child[1];
    char c = 0;
    EXPECT_EQ(read(from_child[0], &c, 1), 1) << "the child could not take the lock";
    close(from_child[0]);
  }
  void release() {
    char c = 'R';
    EXPECT_EQ(write(release_fd_, &c, 1), 1);
  }
  // Reaps the child and returns its exit code, or -1 if it did not exit normally.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    close(release_fd_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

TEST_F(NamedLock, AnotherProcessHoldingTheLockFailsAtOnceOrMakesUsWait) {
  HoldingChild child(lock_);

  // With fail_immediately, the lock held by the child fails at once as HeldByAnother.
  auto refused = with_file_lock(lock_, true, [](const fs::path&) { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().held_by_another());

  std::atomic<bool> released{false};
  auto waiter = std::async(std::launch::async, [&] {
    return with_file_lock(lock_, false, [&](const fs::path& data) {
      // Only reached after the holder let go.
      EXPECT_TRUE(released.load());
      return data;
    });
  });
  // The 100 ms timeout shows the waiting call is blocked on the lock. released is set before the
  // child lets go, so the action sees true.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  released = true;
  child.release();
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir_ / "Corvane-dive-local.lock1a2b3c4d.data");
  EXPECT_EQ(child.wait(), 0) << "the holder was disturbed";
}

// The inner call opens the file anew and is still refused, so the lock excludes calls within one
// process too.
TEST_F(NamedLock, TwoCallsInOneProcessExcludeEachOther) {
  auto outer = with_file_lock(lock_, true, [&](const fs::path&) {
    auto inner = with_file_lock(lock_, true, [](const fs::path&) { return 2; });
    EXPECT_FALSE(inner);
    return inner ? inner.error().kind : ErrorKind::HeldByAnother;
  });
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, ErrorKind::HeldByAnother);

  // A waiting call on another thread goes on once the first one ends.
  std::latch holding(1);
  std::promise<void> let_go;
  std::thread holder([&] {
    auto held = with_file_lock(lock_, true, [&](const fs::path&) {
      holding.count_down();
      let_go.get_future().wait();
    });
    EXPECT_TRUE(held);
  });
  holding.wait();
  auto waiter = std::async(std::launch::async, [&] {
    return with_file_lock(lock_, false, [](const fs::path&) { return 3; });
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  let_go.set_value();
  EXPECT_EQ(waiter.get().value(), 3);
  holder.join();
}

// Reads /proc/<pid>/fd of a process spawned under the lock to show the lock file was not passed
// down. After the action, the lock is free again while that process still runs.
TEST_F(NamedLock, AChildStartedWhileTheLockIsHeldDoesNotKeepIt) {
  std::optional<platform::Child> child;
  auto held = with_file_lock(lock_, true, [&](const fs::path&) {
    platform::Command sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"30"};
    auto started = platform::spawn(sleeper);
    ASSERT_TRUE(started) << started.error().message();
    child.emplace(std::move(*started));
    // The child's descriptors do not include the lock file.
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(child->id()) + "/fd")) {
      std::error_code ec;
      EXPECT_NE(fs::read_symlink(entry.path(), ec), lock_);
    }
  });
  ASSERT_TRUE(held);
  ASSERT_TRUE(child);
  // The child still runs, and the lock is free.
  EXPECT_FALSE(child->try_wait().value().has_value());
  auto again = with_file_lock(lock_, true, [](const fs::path&) { return 4; });
  EXPECT_EQ(again.value(), 4);
  (void)child->kill();
  (void)child->wait();
}

// The first call creates an empty file. After "content" (7 bytes) is written, a second call leaves
// the size unchanged.
TEST_F(NamedLock, TheLockFileIsCreatedEmptyOrKeptAsItWas) {
  ASSERT_TRUE(with_file_lock(lock_, true, [](const fs::path&) {}));
  ASSERT_TRUE(fs::exists(lock_));
  EXPECT_EQ(fs::file_size(lock_), 0u);
  std::ofstream(lock_) << "content";
  ASSERT_TRUE(with_file_lock(lock_, true, [](const fs::path&) {}));
  EXPECT_EQ(fs::file_size(lock_), 7u);
}

// A missing parent folder, a parent that is a regular file, and a path that is a folder all fail
// while opening, with kind Open, and the action never runs.
TEST_F(NamedLock, FailuresOtherThanAHeldLockKeepTheirOwnKindAndText) {
  std::ofstream(dir_ / "plain") << "x";
  for (const auto& path : {dir_ / "missing" / "a.lock", dir_ / "plain" / "a.lock", dir_}) {
    bool ran = false;
    auto result = with_file_lock(path, true, [&](const fs::path&) { ran = true; });
    ASSERT_FALSE(result) << path;
    EXPECT_FALSE(ran);
    EXPECT_FALSE(result.error().held_by_another());
    EXPECT_EQ(result.error().kind, ErrorKind::Open);
    EXPECT_THAT(result.error().message(), ::testing::StartsWith("could not open the lock file: "));
  }
}

TEST(DataFilePath, AppendsDataToTheWholeName) {
  struct Case {
    const char* lock;
    const char* data;
  };
  const Case cases[] = {
      {"/cfg/4.240.0/Corvane-dive-local.lock1a2b3c4d",
       "/cfg/4.240.0/Corvane-dive-local.lock1a2b3c4d.data"},
      {"/cfg/4.240.0/Corvane-dive-local.lock", "/cfg/4.240.0/Corvane-dive-local.lock.data"},
      {"bare.lock", "bare.lock.data"},
      {"/", "/Unknown.data"},
      {"/cfg/..", "/cfg/Unknown.data"},
      {"/cfg/x.lock/", "/cfg/x.lock.data"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_file_path(c.lock), fs::path(c.data)) << c.lock;
}

// The inner refused call logs only its "Trying to lock" line, so four lines appear: outer try,
// outer acquired, inner try, outer release.
TEST_F(NamedLock, TraceLinesAreWrittenInOrderAndOnlyTheFirstWhenTheLockFails) {
  test_support::CapturedLog log;

  ASSERT_TRUE(with_file_lock(lock_, true, [&](const fs::path&) {
    EXPECT_FALSE(with_file_lock(lock_, true, [](const fs::path&) {}));
  }));
  std::string q = quoted(lock_);
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("TRACE locking Trying to lock: " + q,
                                                  "TRACE locking Lock acquired, performing the "
                                                  "inner action",
                                                  "TRACE locking Trying to lock: " + q,
                                                  "TRACE locking Releasing lock: " + q));
}

TEST(Quoted, EscapesLikeADebugString) {
  EXPECT_EQ(quoted("/a/b c"), "\"/a/b c\"");
  EXPECT_EQ(quoted("/a\"b\\c\n"), "\"/a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace locking

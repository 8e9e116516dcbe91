/*
 * Checks the atomic write from outside: a forked writer races a reader, failed and refused writes
 * are checked for leftovers, and stale temporary folders are planted for pruning. Direct calls to
 * atomic_write use a local AtomicWritesGate. The tests that go through SystemFileSystem run in
 * forked children, which keeps the process-wide gate and its exit hook out of this process.
 */
#include "base/mock_fs/atomic_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/application/exit_hooks.h"
#include "base/mock_fs/file_system.h"
#include "base/test_support/temp_dir.h"

namespace mock_fs {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(AtomicWrite, AReaderNeverSeesAHalfWrittenFileEvenWhenTheWriterIsKilled) {
  TempDir dir("kill");
  auto target = dir / "owned.json";
  // Each content is 1 << 20 = 1,048,576 bytes, so each write takes long enough for the reads and
  // the kill to land while one is running.
  const size_t size = 1 << 20;
  const std::string a(size, 'a');
  const std::string b(size, 'b');
  write_file(target, a);

  // The child sends one byte after its third write (i == 2), so the parent starts reading only
  // once the loop is well under way.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  if (writer == 0) {
    close(ready[0]);
    SystemFileSystem files;
    for (int i = 0;; ++i) {
      // Alternates b for even i and a for odd i. A failed write exits with 2, so the parent's
      // checks then fail instead of passing.
      if (!files.write(target, i % 2 ? a : b, true)) _exit(2);
      if (i == 2) (void)!write(ready[1], "r", 1);
    }
  }
  // With the parent's write end closed, read returns 0 instead of blocking if the child dies
  // before signalling, so the ASSERT fails rather than hangs.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  // Whole means exactly `size` bytes equal to one of the two contents, so a truncated, extended or
  // mixed file fails.
  auto whole = [&](const std::string& seen) {
    return seen.size() == size && (seen == a || seen == b);
  };
  for (int i = 0; i < 20; ++i) {
    std::string seen = read_file(target);
    ASSERT_TRUE(whole(seen)) << "a reader saw " << seen.size() << " bytes";
  }
  // Killed wherever it happens to be, most likely inside a write.
  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
  EXPECT_TRUE(whole(read_file(target)));
}

TEST(AtomicWrite, TemporaryFilesLieInADotFolderBesideTheTarget) {
  TempDir dir("tmpname");
  AtomicWritesGate gate;
  // A folder in the way of the final move makes it fail after the content
  // was written; the temporary folder is removed anyway.
  fs::create_directories(dir / "target" / "inside");
  // The target is a folder holding another folder, so moving the written temporary file over it
  // fails.
  auto failed = atomic_write(gate, dir / "target", "x", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FsErrorKind::AtomicWrites);
  EXPECT_EQ(failed.error().stage, AtomicWriteStage::Machinery);
  // Only the blocking folder may remain; no temporary folder or file is left in dir.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "target");

  // A relative target lands in the current folder.
  auto old = fs::current_path();
  // With the current folder at dir, the target's parent path is empty. The old folder is restored
  // right after the write.
  fs::current_path(dir.path());
  EXPECT_TRUE(atomic_write(gate, "relative.txt", "rel", true));
  fs::current_path(old);
  EXPECT_EQ(read_file(dir / "relative.txt"), "rel");
}

TEST(AtomicWrite, AWriteRemovesTheStaleTemporaryFoldersThatKilledWritesLeftBeside) {
  TempDir dir("stale");
  struct Planted {
    std::string name;
    bool folder;
    bool old;
    bool removed;
  };
  // Only the first two entries meet every condition: the ".atomicwrite." prefix, a
  // twelve-character suffix of letters and digits, being a folder, and being two minutes old. Each
  // other entry misses exactly one of these.
  const Planted planted[] = {
      {".atomicwrite.AbCdEf123456", true, true, true},
      {".atomicwrite.Zz0123456789", true, true, true},
      // A write that may still be running.
      {".atomicwrite.Fresh1234567", true, false, false},
      // Not a name of ours, or not a folder.
      {".atomicwrite.short", true, true, false},
      {".atomicwrite.AbCdEf12345!", true, true, false},
      {".atomicwrite.AbCdEf1234567", true, true, false},
      {"atomicwrite.AbCdEf123456", true, true, false},
      {".atomicwrite.FileNotDir12", false, true, false},
  };
  const auto two_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const Planted& p : planted) {
    const fs::path path = dir / p.name;
    if (p.folder) {
      fs::create_directory(path);
      write_file(path / "tmpfile.tmp", "half");
    } else {
      write_file(path, "x");
    }
    // Backdated after the inner file is written, because creating that file updates the folder's
    // modification time.
    if (p.old) fs::last_write_time(path, two_minutes_ago);
  }
  AtomicWritesGate gate;
  ASSERT_TRUE(atomic_write(gate, dir / "owned.json", "new", true));
  EXPECT_EQ(read_file(dir / "owned.json"), "new");
  for (const Planted& p : planted) EXPECT_EQ(fs::exists(dir / p.name), !p.removed) << p.name;
}

TEST(AtomicWrite, DisallowingWaitsForWritesInProgressThenRefusesEveryLaterOne) {
  TempDir dir("gate");
  AtomicWritesGate gate;
  std::atomic<bool> disallowed{false};
  {
    // Holding the read side stands for a write that is still running.
    auto writing = gate.enter();
    std::thread disallower([&] {
      gate.disallow();
      disallowed = true;
    });
    // 50 ms gives the other thread time to finish if disallow did not block on the held read side.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(disallowed.load()) << "disallow did not wait for the running write";
    writing.unlock();
    disallower.join();
  }
  EXPECT_TRUE(disallowed.load());
  auto refused = atomic_write(gate, dir / "late", "x", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FsErrorKind::AtomicWritesNotAllowed);
  EXPECT_FALSE(fs::exists(dir / "late"));
}

TEST(AtomicWrite, AfterTheExitHooksRanAtomicWritesAreRefusedButPlainWritesWork) {
  // "fast": the child is forked here and shares `dir` with this process.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir("exit");
  // The child's first atomic write creates the process-wide gate and registers its exit hook, so
  // application::exit runs that hook before the one registered here.
  EXPECT_EXIT(
      {
        SystemFileSystem files;
        if (!files.write(dir / "first", "1", true)) std::_Exit(10);
        // Registered after the first atomic write, so it runs after the
        // facade's own hook.
        application::register_exit_hook([&] {
          // The atomic write and write_new are both expected to be refused, while the plain write
          // into the existing "first" is expected to succeed.
          auto refused = files.write(dir / "second", "2", true);
          auto refused_new = files.write_new(dir / "third", "3");
          auto plain = files.write(dir / "first", "plain", false);
          std::fprintf(stderr, "[%s][%s][%s]",
                       refused ? "written" : format_fs_error(refused.error()).c_str(),
                       refused_new ? "written" : format_fs_error(refused_new.error()).c_str(),
                       plain ? "plain ok" : "plain failed");
        });
        application::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\\[Cannot make atomic writes after the application signaled exit\\]\\[Cannot make "
      "atomic writes after the application signaled exit\\]\\[plain ok\\]$");
  EXPECT_EQ(read_file(dir / "first"), "plain");
  EXPECT_FALSE(fs::exists(dir / "second"));
}

}  // namespace
}  // namespace mock_fs

namespace mock_fs {
namespace {

TEST(AtomicWrite, AnOwnerOnlyFileIsNeverReadableByOthersWhateverTheUmask) {
  TempDir dir("atomic-private");
  AtomicWritesGate gate;
  // With umask 0 nothing is masked off, so only the mode OwnerOnly sets keeps others out. The
  // umask is restored before the ASSERT that could end the test early.
  const mode_t saved = ::umask(0);
  auto shared = atomic_write(gate, dir / "shared", "a", true);
  auto secret = atomic_write(gate, dir / "secret", "b", true, FileAccess::OwnerOnly);
  // An existing file that others could read is replaced by an owner-only one.
  auto again = atomic_write(gate, dir / "shared", "c", true, FileAccess::OwnerOnly);
  ::umask(saved);
  ASSERT_TRUE(shared && secret && again);
  EXPECT_EQ(fs::status(dir / "secret").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The replaced file takes the mode of the new owner-only file, not the mode of the file it
  // replaced.
  EXPECT_EQ(fs::status(dir / "shared").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(dir / "shared"), "c");
}

}  // namespace
}  // namespace mock_fs

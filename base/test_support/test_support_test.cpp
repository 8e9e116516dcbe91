/*
 * Exercises the test helpers: temporary folders and their removal from death-test children,
 * running programs, log capture, injected file-system faults, panic capture, the temporary home,
 * and choosing ports outside the engine range. Most tests build a helper inside an inner scope and
 * then check that it removed or restored what it changed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/test_support/captured_log.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/faulty_file_system.h"
#include "base/test_support/panic_catcher.h"
#include "base/test_support/ports.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"
#include "base/test_support/temp_home.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsNewEmptyAndGoneAfterwards) {
  fs::path kept;
  {
    // Two folders with the same tag still get distinct paths, from mkdtemp's random suffix.
    TempDir a("unit"), b("unit");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("corvane_unit_", 0), 0u);
    fs::create_directories(a / "x" / "y");
    // The embedded NUL shows that both helpers carry raw bytes rather than C strings.
    write_file(a / "x" / "y" / "f", std::string("a\0b", 3));
    EXPECT_EQ(read_file(a / "x" / "y" / "f"), std::string("a\0b", 3));
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
  // A missing file reads as empty instead of throwing.
  EXPECT_EQ(read_file(kept / "missing"), "");
}

// A death test's child started afresh builds folders of its own; leaving
// through leave_child removes them, and only them: the folders a forked child
// took over from its parent stay.
TEST(TempDir, AChildLeavingRemovesTheFoldersItMadeAndNoOther) {
  constexpr const char* kRecord = "CORVANE_TEST_LEAVE_RECORD";
  TempDir parent("leave");
  // The child started afresh runs this test again from the top, and finds
  // where to report in the environment the parent set.
  EnvScope env;
  // Only the first process sets the variable; the re-executed child inherits it, so both processes
  // agree on a record path inside the parent's folder.
  if (std::getenv(kRecord) == nullptr) env.set(kRecord, (parent / "record").c_str());
  const fs::path record = std::getenv(kRecord);

  // With "threadsafe" the child re-runs the binary, so its TempDir carries the child's own process
  // id and leave_child removes it; the record names that folder so the parent can check it is
  // gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir own("leave_own");
        write_file(record, own.path().string());
        leave_child(3);
      },
      ::testing::ExitedWithCode(3), "");
  const std::string made = read_file(record);
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(fs::exists(made));

  // With "fast" the child forks and inherits the parent's registry entry with the parent's id, so
  // leave_child leaves that folder in place.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(leave_child(4), ::testing::ExitedWithCode(4), "");
  EXPECT_TRUE(fs::is_directory(parent.path()));
}

TEST(RunProgram, CollectsBothStreamsAndTheExitCode) {
  // The shell writes to both streams and exits with 3, and each stream must come back separately.
  auto r = run_program("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProgram, FeedsLargeInputWhileTheProgramAnswers) {
  // More than a pipe holds in both directions at once.
  std::string input(1 << 20, 'x');
  // This passes only if run_program reads cat's output while it is still writing input; otherwise
  // both sides would block on full pipes.
  auto r = run_program("/bin/cat", {}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
}

TEST(RunProgram, ReportsWhatCannotStartAndWhatEndsBySignalOrTime) {
  auto missing = run_program("/nonexistent/program", {});
  // 127 is the shell's code for a program that cannot be run.
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.err.find("cannot start"), std::string::npos);
  // A program ended by a signal reports -1 instead of an exit code.
  EXPECT_EQ(run_program("/bin/sh", {"-c", "kill -9 $$"}).exit_code, -1);
  // 100 ms against a 30 s sleep forces the time limit; that also reports -1.
  auto slow = run_program("/bin/sleep", {"30"}, {}, std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
}

TEST(RunningProgram, ReadsALineWhileItRunsAndWaitsWithATimeLimit) {
  platform::Command command;
  command.program = "/bin/sh";
  // What goes to standard error first has been collected with the line.
  command.args = {"-c", "read word; echo late >&2; echo \"got $word\"; exec sleep 30"};
  RunningProgram program(std::move(command), "hello\n");
  ASSERT_EQ(program.start_error(), "");
  EXPECT_EQ(program.read_stdout_line(), "got hello\n");
  // The 50 ms wait ends first and returns false, since sleep is still running.
  EXPECT_FALSE(program.wait(std::chrono::milliseconds(50)));
  EXPECT_TRUE(program.running());
  program.kill();
  EXPECT_FALSE(program.running());
  EXPECT_EQ(program.err(), "late\n");
}

TEST(CapturedLog, KeepsRecordsWhileInstalledAndWaitsForThem) {
  {
    CapturedLog log(logging::Level::Info);
    CV_INFO("unit::a", "one {}", 1);
    // Debug is below the Info level, so this record is dropped.
    CV_DEBUG("unit::a", "below the level");
    CV_WARN("unit::b", "two");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO unit::a one 1", "WARN unit::b two"}));
    EXPECT_EQ(log.messages(logging::Level::Warn, "unit::b"), std::vector<std::string>{"two"});
    EXPECT_TRUE(log.has_line("INFO unit::a one 1"));
    // "o" appears in both "one 1" and "two", which gives 2.
    EXPECT_EQ(log.containing("o").size(), 2u);
    // "three" has not been logged yet, so the wait gives up after 10 ms.
    EXPECT_FALSE(log.wait_for("three", 1, std::chrono::milliseconds(10)));
    // Logged from another thread, so wait_for has to see records that arrive while it waits.
    std::thread later([] { CV_ERROR("unit::c", "three"); });
    EXPECT_TRUE(log.wait_for("three"));
    later.join();
    log.clear();
    EXPECT_TRUE(log.records().empty());
  }
  // After the capture is destroyed, the global level is back to Off.
  EXPECT_EQ(logging::max_level(), logging::Level::Off);
}

// Each fault against an atomic and a plain write into a file that holds "old".
TEST(FaultyFileSystem, EachFaultFailsItsStepWithTheChosenErrorAndKeepsWhatTheDiskWould) {
  const auto eio = std::make_error_code(std::errc::io_error);
  const auto enospc = std::make_error_code(std::errc::no_space_on_device);
  struct Case {
    const char* name;
    std::function<void(FaultyFileSystem&)> arm;
    bool atomic;
    std::optional<std::error_code> error;  // none: the write succeeds
    mock_fs::FsErrorKind kind;
    std::string left;  // the target's content afterwards
  };
  using K = mock_fs::FsErrorKind;
  // Failed atomic steps keep "old" and report AtomicWrites; a short write with no error succeeds
  // leaving its 2 bytes, "ne"; a plain write truncates first, so a failed first write leaves ""
  // and a 3-byte short write leaves "new".
  const std::vector<Case> cases = {
      {"atomic, write", [&](auto& f) { f.fail(FsStep::Write, 1, eio); }, true, eio, K::AtomicWrites,
       "old"},
      {"atomic, sync", [&](auto& f) { f.fail(FsStep::Sync, 1, eio); }, true, eio, K::AtomicWrites,
       "old"},
      {"atomic, rename", [&](auto& f) { f.fail(FsStep::Rename, 1, eio); }, true, eio,
       K::AtomicWrites, "old"},
      {"atomic, short", [&](auto& f) { f.short_write(1, 2); }, true, enospc, K::AtomicWrites,
       "old"},
      {"atomic, torn", [&](auto& f) { f.short_write(1, 2, std::nullopt); }, true, std::nullopt,
       K::Io, "ne"},
      {"atomic, second write", [&](auto& f) { f.fail(FsStep::Write, 2, eio); }, true, std::nullopt,
       K::Io, "new!"},
      {"plain, write", [&](auto& f) { f.fail(FsStep::Write, 1, eio); }, false, eio, K::Io, ""},
      {"plain, short", [&](auto& f) { f.short_write(1, 3); }, false, enospc, K::Io, "new"},
      {"plain, sync", [&](auto& f) { f.fail(FsStep::Sync, 1, eio); }, false, eio, K::Io, "new!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so the directory count checks only its own files.
    TempDir dir("faulty");
    write_file(dir / "target", "old");
    FaultyFileSystem fs;
    c.arm(fs);
    auto written = fs.write(dir / "target", "new!", c.atomic);
    if (c.error) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind, c.kind);
      EXPECT_EQ(written.error().io.code, *c.error);
    } else {
      EXPECT_TRUE(written.has_value());
    }
    // An atomic write that fails leaves the target's content as it was.
    EXPECT_EQ(read_file(dir / "target"), c.left);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(FaultyFileSystem, CountsFromWhenTheFaultIsSetAndRenamesThroughTheFacade) {
  TempDir dir("faulty");
  FaultyFileSystem fs;
  ASSERT_TRUE(fs.write(dir / "a", "1", true));
  // The atomic write above used one rename, counted from construction.
  EXPECT_EQ(fs.count(FsStep::Rename), 1);
  // The count of 2 starts now: the next rename succeeds and the one after fails.
  fs.fail(FsStep::Rename, 2, std::make_error_code(std::errc::permission_denied));
  EXPECT_TRUE(fs.rename(dir / "a", dir / "b"));
  auto refused = fs.rename(dir / "b", dir / "c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().io.code, std::make_error_code(std::errc::permission_denied));
  // The refused rename left b in place.
  EXPECT_EQ(read_file(dir / "b"), "1");
  // The fault fires once, so a later rename goes through.
  EXPECT_TRUE(fs.rename(dir / "b", dir / "c"));
  EXPECT_EQ(read_file(dir / "c"), "1");
}

TEST(PanicCatcher, RecordsThePanicsOfEveryThreadWhileInstalled) {
  {
    PanicCatcher catcher;
    // false means the closure ended in a panic.
    EXPECT_FALSE(panic_support::run_catching_panics([] { panic_support::panic("first"); }));
    // A panic on another thread is recorded too, with that thread's name.
    panic_support::start_named_thread("other", [] { panic_support::panic("second"); }).join();
    EXPECT_EQ(catcher.messages(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(catcher.panics()[1].thread_name, "other");
  }
  // Without the catcher a panic is printed, not recorded anywhere.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(panic_support::run_catching_panics([] { panic_support::panic("third"); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("third"), std::string::npos);
}

TEST(TempHome, PointsHomeAtAFreshFolderWithoutFolderVariablesAndRestoresThem) {
  EnvScope outer;
  // A value set beforehand shows that TempHome restores it, not only that it unsets it.
  outer.set("XDG_CONFIG_HOME", "/somewhere");
  // HOME may be unset, so it is compared as an empty string.
  const std::string home_before = std::getenv("HOME") ? std::getenv("HOME") : "";
  fs::path kept;
  {
    TempHome home;
    kept = home.path();
    EXPECT_EQ(std::getenv("HOME"), home.path().string());
    EXPECT_TRUE(fs::is_directory(home.path()));
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "CORVANE_CONFIG_LOCATION", "CORVANE_DATA_LOCATION"}) {
      EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
  }
  EXPECT_FALSE(fs::exists(kept));
  // The restored value is outer's value, not an unset variable.
  EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), "/somewhere");
  EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", home_before);
}

TEST(Ports, TheEngineRangeOverlapsAtBothEnds) {
  struct Case {
    std::uint32_t first, count;
    bool overlaps;
  };
  // The edges show the range is 49152 to 50151: 49151+1 and 50152+1 miss, while 49150+3 reaches
  // 49152; a count of 0 covers nothing, and 32768+16384 ends at 49151.
  const Case cases[] = {
      {49151, 1, false}, {49152, 1, true},   {50151, 1, true},      {50152, 1, false},
      {49150, 2, false}, {49150, 3, true},   {50151, 4, true},      {1, 65535, true},
      {49152, 0, false}, {60000, 10, false}, {32768, 16384, false}, {32768, 16385, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps_engine_ports(c.first, c.count), c.overlaps) << c.first << "+" << c.count;
  }
}

TEST(Ports, ListenersForTestsTakeNoPortOfTheEngineRange) {
  // Held all at once, so that each is a port of its own: a thirtieth of the
  // system's ports are in the range, so some draws land there.
  std::vector<platform::Socket> listeners;
  // Holding all 300 at once keeps the ports distinct, so the range check sees 300 different ports.
  for (int i = 0; i < 300; ++i) {
    auto listener = listen_outside_engine_ports(1);
    ASSERT_TRUE(listener) << listener.error().text();
    const std::uint16_t port = platform::local_endpoint(*listener)->port;
    EXPECT_FALSE(overlaps_engine_ports(port)) << port;
    listeners.push_back(std::move(*listener));
  }
  // Connecting to the last listener shows that the sockets really accept.
  auto client = platform::connect_loopback(platform::local_endpoint(listeners.back())->port);
  EXPECT_TRUE(client) << client.error().text();
}

TEST(Ports, ARefusingPortRefusesAndNoOneCanListenThereWhileItIsHeld) {
  RefusingPort refusing;
  EXPECT_FALSE(overlaps_engine_ports(refusing.port()));
  // Nothing listens on the held port, so a connection is refused instead of timing out.
  auto connected = platform::connect_loopback(refusing.port());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().code, ECONNREFUSED);
  // A listener that reuses addresses, as the engine's and the kit's do.
  auto listener = platform::listen_loopback(refusing.port(), 1);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(listener.error().address_in_use());
}

}  // namespace
}  // namespace test_support

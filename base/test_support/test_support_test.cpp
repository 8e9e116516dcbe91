#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/test_support/captured_log.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsNewEmptyAndGoneAfterwards) {
  fs::path kept;
  {
    TempDir a("unit"), b("unit");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("corvane_unit_", 0), 0u);
    fs::create_directories(a / "x" / "y");
    write_file(a / "x" / "y" / "f", std::string("a\0b", 3));
    EXPECT_EQ(read_file(a / "x" / "y" / "f"), std::string("a\0b", 3));
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(read_file(kept / "missing"), "");
}

TEST(RunProgram, CollectsBothStreamsAndTheExitCode) {
  auto r = run_program("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProgram, FeedsLargeInputWhileTheProgramAnswers) {
  // More than a pipe holds in both directions at once.
  std::string input(1 << 20, 'x');
  auto r = run_program("/bin/cat", {}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
}

TEST(RunProgram, ReportsWhatCannotStartAndWhatEndsBySignalOrTime) {
  auto missing = run_program("/nonexistent/program", {});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.err.find("cannot start"), std::string::npos);
  EXPECT_EQ(run_program("/bin/sh", {"-c", "kill -9 $$"}).exit_code, -1);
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
    CV_DEBUG("unit::a", "below the level");
    CV_WARN("unit::b", "two");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO unit::a one 1", "WARN unit::b two"}));
    EXPECT_EQ(log.messages(logging::Level::Warn, "unit::b"), std::vector<std::string>{"two"});
    EXPECT_TRUE(log.has_line("INFO unit::a one 1"));
    EXPECT_EQ(log.containing("o").size(), 2u);
    EXPECT_FALSE(log.wait_for("three", 1, std::chrono::milliseconds(10)));
    std::thread later([] { CV_ERROR("unit::c", "three"); });
    EXPECT_TRUE(log.wait_for("three"));
    later.join();
    log.clear();
    EXPECT_TRUE(log.records().empty());
  }
  EXPECT_EQ(logging::max_level(), logging::Level::Off);
}

}  // namespace
}  // namespace test_support

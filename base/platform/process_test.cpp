/*
 * Tests spawn and Child through /bin/sh and cat: exit codes and ending signals, piped stdin and
 * stdout with environment overrides and removals, inherited descriptors kept from the child, end
 * of file on a closed stdin, a failed start, kill, and signal names.
 */
#include "base/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/test_support/env_scope.h"

namespace platform {
namespace {

Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -9 $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    auto child = spawn(shell(c.script));
    ASSERT_TRUE(child) << child.error().message();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    // A second wait answers from what the first learned.
    EXPECT_EQ(child->wait()->code, c.code);
  }
}

TEST(Process, PipesAndEnvironment) {
  test_support::EnvScope env;
  env.set("PROBE_REMOVED", "inherited");
  // ${PROBE_REMOVED-} expands to nothing when the variable is unset, so the expected line proves
  // env_removed took it out while the override reached the child.
  Command c = shell("read line; echo \"got $line $PROBE_VALUE${PROBE_REMOVED-}\"; echo oops >&2");
  c.env = {{"PROBE_VALUE", "set for the child"}};
  c.env_removed = {"PROBE_REMOVED"};
  c.stdin_mode = Stdio::Piped;
  c.stdout_mode = Stdio::Piped;
  c.stderr_mode = Stdio::Null;
  auto child = spawn(c);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->stdin_pipe().write_all("hello\n"));
  child->stdin_pipe().close();
  EXPECT_EQ(child->stdout_pipe().read_line()->value(), "got hello set for the child");
  EXPECT_FALSE(child->stdout_pipe().read_line()->has_value());  // the end, nothing on stderr
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor this process inherited without close-on-exec.
  const int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD copies to the lowest free descriptor at or above 200 with close-on-exec cleared, so it
  // is addclosefrom_np in spawn that keeps it from the child.
  const int leaked = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaked, 200);
  ASSERT_EQ(::fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);
  Command c =
      shell("test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open || echo closed");
  c.stdout_mode = Stdio::Piped;
  auto child = spawn(c);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->stdout_pipe().read_line()->value(), "closed");
  EXPECT_TRUE(child->wait()->success());
  ::close(leaked);
}

TEST(Process, ClosingStdinEndsAReaderOfIt) {
  Command c;
  c.program = "cat";  // looked up in PATH
  c.stdin_mode = Stdio::Piped;
  c.stdout_mode = Stdio::Null;
  auto child = spawn(c);
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  // cat exits once it reads end of file, which comes only when the parent closes its write end;
  // without this close, wait would block.
  child->stdin_pipe().close();
  EXPECT_EQ(child->wait()->code, 0);
}

TEST(Process, AProgramThatDoesNotExistFailsToStart) {
  Command c;
  c.program = "/nonexistent/program";
  auto child = spawn(c);
  ASSERT_FALSE(child);
  // posix_spawnp's error number comes back as a system-category code, which compares equal to the
  // matching errc.
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, KillEndsARunningChild) {
  auto child = spawn(shell("sleep 30"));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait()->has_value());
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(Process, SignalNames) {
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");
}

}  // namespace
}  // namespace platform

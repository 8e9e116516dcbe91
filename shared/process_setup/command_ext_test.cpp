/*
 * Exercises run_child_process with real children started through /bin/sh or timeout. It runs the
 * function on a named thread and checks the notice it sends, the Info log lines it leaves and any
 * panics, which the fixture catches. run() either takes the notice or drops the receiver before
 * the runner starts, covering both ends of the rendezvous.
 */
#include "shared/process_setup/command_ext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/panic_catcher.h"

namespace process_setup::command_ext {
namespace {

using namespace std::chrono_literals;

class CommandExt : public ::testing::Test {
 protected:
  std::vector<std::string> panics() { return panics_.messages(); }

  static SpawnResult start(std::string script, platform::Stdio in = platform::Stdio::Null) {
    platform::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    c.stdin_mode = in;
    return platform::spawn(c);
  }

  // Runs the runner on its own thread, as the watchdog client does. The caller
  // takes the notice (allowing more than the watchdog's 300 ms, for slow
  // machines) and then stops waiting, or has stopped waiting before.
  std::optional<ChildStartNotice> run(SpawnResult spawned, bool caller_waits) {
    // Capacity 0: the runner's send waits until recv takes the notice or the receiver is gone.
    auto [tx, rx] = async_world::bounded_channel<ChildStartNotice>(0);
    std::optional<async_world::Receiver<ChildStartNotice>> receiver(std::move(rx));
    // Dropping the receiver before the runner starts makes its send fail, the case where nobody
    // waits.
    if (!caller_waits) receiver.reset();
    auto runner = panic_support::start_named_thread(
        "watchdog spawning",
        [spawned = std::make_shared<SpawnResult>(std::move(spawned)),
         tx = std::move(tx)]() mutable { run_child_process(std::move(*spawned), std::move(tx)); });
    std::optional<ChildStartNotice> notice;
    if (receiver) {
      auto got = receiver->recv_timeout(5s);
      if (got) notice = *got;
      // After a timeout the runner could still be blocked in send; releasing the receiver lets
      // that send fail, so the join below returns.
      receiver.reset();
    }
    // The runner also waits for the child, so after join the exit line is already logged.
    runner.join();
    return notice;
  }

  test_support::CapturedLog log_{logging::Level::Info};
  test_support::PanicCatcher panics_;
};

TEST_F(CommandExt, LogsHowTheChildEnded) {
  struct Case {
    const char* script;
    const char* logged;
  } cases[] = {
      {"exit 0", "INFO process_setup::command_ext child exited with status exit code: 0"},
      {"exit 3", "INFO process_setup::command_ext child exited with status exit code: 3"},
      {"kill -9 $$",
       "INFO process_setup::command_ext child exited with status signal: 9 (SIGKILL)"},
  };
  // Lines of earlier cases stay captured, so each case checks only the last line; "kill -9 $$"
  // makes the shell kill itself, giving a signal instead of a code.
  for (const auto& c : cases) {
    auto notice = run(start(c.script), true);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->ok());
    EXPECT_EQ(log_.lines().back(), c.logged);
  }
  EXPECT_TRUE(panics().empty());
}

TEST_F(CommandExt, ClosesTheChildsInputSoAReaderOfItEnds) {
  // Without the close, cat would wait for input until timeout ends it with 124.
  platform::Command c;
  c.program = "timeout";
  c.args = {"5", "cat"};
  // Piped stdin that the runner closes; cat then reads end of input and exits 0 well before
  // timeout's 5 s.
  c.stdin_mode = platform::Stdio::Piped;
  c.stdout_mode = platform::Stdio::Null;
  auto notice = run(platform::spawn(c), true);
  ASSERT_TRUE(notice && notice->ok());
  EXPECT_EQ(log_.lines().back(),
            "INFO process_setup::command_ext child exited with status exit code: 0");
}

TEST_F(CommandExt, AFailedStartIsSentAsTheNotice) {
  platform::Command c;
  c.program = "/nonexistent/watchdog";
  // spawn itself returns the error here, so the notice carries it and there is no child and no log
  // line.
  auto notice = run(platform::spawn(c), true);
  ASSERT_TRUE(notice);
  ASSERT_FALSE(notice->ok());
  EXPECT_EQ(*notice->error, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(panics().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CommandExt, AFailedStartThatNobodyWaitsForPanicsOnTheRunnersThread) {
  platform::Command c;
  c.program = "/nonexistent/watchdog";
  // With no receiver the send fails, so the runner panics with the error's message and the fixture
  // records it.
  auto notice = run(platform::spawn(c), false);
  EXPECT_FALSE(notice);
  EXPECT_EQ(panics(), std::vector<std::string>{"could not spawn child: No such file or directory"});
}

TEST_F(CommandExt, AStartedChildThatNobodyWaitsForIsLoggedAndStillAwaited) {
  // The warning comes before the exit line because the failed send happens before the wait.
  auto notice = run(start("exit 0"), false);
  EXPECT_FALSE(notice);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "WARN process_setup::command_ext Failed to notify of child start SendError { .. }",
                "INFO process_setup::command_ext child exited with status exit code: 0"}));
  EXPECT_TRUE(panics().empty());
}

TEST(ExitCodeText, DecimalOrHexadecimalWithTheTopBitSet) {
  EXPECT_EQ(exit_code_text(0), "0");
  EXPECT_EQ(exit_code_text(101), "101");
  EXPECT_EQ(exit_code_text(static_cast<std::int32_t>(0xC0000005u)), "0xc0000005");
  EXPECT_EQ(exit_code_text(-1), "0xffffffff");
  EXPECT_EQ(exit_status_text(platform::ExitStatus{std::nullopt, 11, true}),
            "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace process_setup::command_ext

/*
 * Death tests for application::exit and its hooks: each body runs in a child process, and the test
 * checks the child's exit code and the exact text it left on standard error. They cover exit
 * without hooks, hook order with flushing of buffered output, a registration from another thread
 * during an exit, and a panicking hook that breaks the list.
 */
#include "base/application/exit_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <thread>

#include "base/panic/panic.h"

namespace application {
namespace {

class ExitHooks : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test, so each child starts
  // with an empty hook list of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitHooks, ExitWithoutHooksEndsWithItsCode) {
  EXPECT_EXIT(exit(7), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(exit(0), ::testing::ExitedWithCode(0), "");
  // The parent sees only the low eight bits of the exit status, so -1 arrives as 255.
  EXPECT_EXIT(exit(-1), ::testing::ExitedWithCode(255), "");
}

TEST_F(ExitHooks, HooksRunOnceInRegistrationOrderAndBufferedOutputIsFlushed) {
  EXPECT_EXIT(
      {
        register_exit_hook([] { std::fputs("[A]", stderr); });
        register_exit_hook([] { std::fputs("[B]", stderr); });
        // Left in the stdio buffer: exit must flush it.
        std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
        std::fputs("[buffered]", stderr);
        exit(3);
      },
      ::testing::ExitedWithCode(3), "^\\[buffered\\]\\[A\\]\\[B\\]$");
}

TEST_F(ExitHooks, RegistrationDuringAnExitWaitsAndNeverRuns) {
  EXPECT_EXIT(
      {
        std::latch hook_running(1);
        std::thread late([&] {
          hook_running.wait();
          // Blocks for good on the hook list's mutex, which exit holds until the process ends, so
          // neither the late hook nor the message after it is ever printed.
          register_exit_hook([] { std::fputs("[late hook ran]", stderr); });
          std::fputs("[registration returned]", stderr);
        });
        late.detach();
        register_exit_hook([&] {
          std::fputs("[first]", stderr);
          hook_running.count_down();
          // Give the late registration time to reach the lock.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        exit(5);
      },
      ::testing::ExitedWithCode(5), "^\\[first\\]$");
}

TEST_F(ExitHooks, APanickingHookDropsTheRestAndBreaksTheList) {
  EXPECT_EXIT(
      {
        panic_support::set_panic_hook([](const panic_support::PanicInfo& info) {
          std::fprintf(stderr, "[panic: %s]", info.message.c_str());
        });
        register_exit_hook([] { std::fputs("[A]", stderr); });
        register_exit_hook([] { panic_support::panic("hook failed"); });
        register_exit_hook([] { std::fputs("[C]", stderr); });
        try {
          // The second hook panics: [A] has printed, the third hook is dropped unrun, and the
          // panic comes back out of exit as a PanicException.
          exit(9);
        } catch (const panic_support::PanicException&) {
          std::fputs("[exit unwound]", stderr);
        }
        try {
          register_exit_hook([] {});
        } catch (const panic_support::PanicException&) {
          std::fputs("[register refused]", stderr);
        }
        try {
          exit(9);
        } catch (const panic_support::PanicException&) {
          std::fputs("[exit refused]", stderr);
        }
        std::fflush(stderr);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(4),
      "^\\[A\\]\\[panic: hook failed\\]\\[exit unwound\\]\\[panic: exit hook list is unusable "
      "after a failed exit hook\\]\\[register refused\\]\\[panic: .*\\]\\[exit refused\\]$");
}

}  // namespace
}  // namespace application

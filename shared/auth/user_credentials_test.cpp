/*
 * Runs the whole life of the process sign-in in one child process. It calls every entry point
 * before set-up, then sets up on one facade, repeats that set-up, and tries a second facade. Each
 * failed check is kept as text, printed to standard error, and turned into the exit code that the
 * death test expects to be 0.
 */
#include "shared/auth/user_credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/test_support/captured_log.h"
#include "base/test_support/temp_dir.h"

namespace auth {
namespace {

using namespace std::chrono_literals;

// The process's SignIn is made once and never undone, so the whole life of
// one is tried in a child process, which reports what went wrong on its
// standard error and exits 1.
void set_up_once_on_one_facade() {
  std::vector<std::string> wrong;
  auto check = [&](bool holds, const std::string& what) {
    if (!holds) wrong.push_back(what);
  };
  {
    test_support::CapturedLog log;
    auto missing = process_sign_in();
    check(!missing, "a SignIn before the set-up");
    if (!missing) {
      check(missing.error() == "the sign-in was used before it was set up",
            "the error before the set-up: " + missing.error());
    }
    check(!current_user_credentials(), "a user before the set-up");
    auto [tx, rx] = async_world::unbounded_channel<std::optional<firebase::AuthenticatedUser>>();
    wait_for_user_change(std::move(tx));
    // Before set-up the sender is dropped unused, so the receiver should get no message.
    check(!rx.recv_timeout(5s), "a message to a subscriber before the set-up");
    start_user_credentials();
    // Three lines, from current_user_credentials, wait_for_user_change and start_user_credentials;
    // process_sign_in only returns its error and logs nothing.
    check(log.messages(logging::Level::Error, firebase::kTarget) ==
              std::vector<std::string>(3, "the sign-in was used before it was set up"),
          "one Error line for each use before the set-up");
  }

  test_support::TempDir first_folder("process-sign-in-a");
  test_support::TempDir second_folder("process-sign-in-b");
  // Two separate objects over separate folders; the facade check compares addresses, so distinct
  // objects are what matters.
  mock_fs::FileSystemWithOverrides first(std::nullopt, first_folder.path());
  mock_fs::FileSystemWithOverrides second(std::nullopt, second_folder.path());
  check(init_process_sign_in(first).has_value(), "the first set-up");
  check(init_process_sign_in(first).has_value(), "a second set-up on the same facade");
  auto other = init_process_sign_in(second);
  check(!other, "a set-up on another facade");
  if (!other) {
    check(
        other.error() == "the sign-in was set up on another file-system facade; it keeps that one",
        "the error of another facade: " + other.error());
  }
  auto made = process_sign_in();
  check(made && (*made)->environment().fs == &first, "the SignIn on the first facade");
  check(!current_user_credentials(), "a user with nobody signed in");

  for (const auto& what : wrong) std::fprintf(stderr, "wrong: %s\n", what.c_str());
  // _Exit skips destructors and exit handlers, so nothing tears down state in the child; the code
  // is 1 as soon as one check failed.
  std::_Exit(wrong.empty() ? 0 : 1);
}

TEST(ProcessSignInDeathTest, IsSetUpOnceOnOneFacadeAndSaysWhenItIsMissing) {
  // This style re-runs the test binary for the child, so it starts with no SignIn even if other
  // tests in this binary made one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any standard error; only the exit code decides, and the printed
  // lines show which checks failed.
  EXPECT_EXIT(set_up_once_on_one_facade(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace auth

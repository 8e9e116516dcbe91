// The exit-signal watcher in a real process: a change of the data folder's
// "exit_signal" runs the exit hooks and ends the process with code 101.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/platform/process.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Change { Create, Touch, Delete };

struct Case {
  const char* name;
  bool present_at_start;
  Change change;
};

class ExitSignalProbe : public ::testing::TestWithParam<Case> {};

TEST_P(ExitSignalProbe, ARealChangeRunsTheExitHooksAndEndsWith101) {
  const Case& c = GetParam();
  test_support::TempDir temp("exit_signal_probe");
  const fs::path& root = temp.path();
  fs::path data = root / "Corvane";  // the data folder under CORVANE_DATA_LOCATION
  fs::create_directories(data);
  fs::path signal = data / "exit_signal";
  if (c.present_at_start) test_support::write_file(signal, "x");

  platform::Command command;
  command.program = fs::path(CORVANE_BIN_DIR) / "exit-signal-probe";
  command.args = {(root / "marker").string()};
  command.env = {{"CORVANE_DATA_LOCATION", root.string()}};
  test_support::RunningProgram probe(std::move(command));
  ASSERT_EQ(probe.start_error(), "");
  ASSERT_EQ(probe.read_stdout_line(), "ready\n");

  switch (c.change) {
    case Change::Create: test_support::write_file(signal, "x"); break;
    case Change::Touch: fs::last_write_time(signal, fs::last_write_time(signal) + 2s); break;
    case Change::Delete: fs::remove(signal); break;
  }

  auto status = probe.wait(test_support::kHangGuard);
  ASSERT_TRUE(status) << "the probe did not end";
  EXPECT_EQ(status->code, 101);
  // The sender's hook ran first and sent what was queued; then the next hook.
  EXPECT_EQ(test_support::read_file(root / "marker"), "sent probe-ready\nhooks ran\n");
}

INSTANTIATE_TEST_SUITE_P(Changes, ExitSignalProbe,
                         ::testing::Values(Case{"created", false, Change::Create},
                                           Case{"touched", true, Change::Touch},
                                           Case{"deleted", true, Change::Delete}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

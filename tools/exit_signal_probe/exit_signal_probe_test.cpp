// The exit-signal watcher in a real process: a change of the data folder's
// "exit_signal" runs the exit hooks and ends the process with code 101.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/platform/process.h"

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

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_P(ExitSignalProbe, ARealChangeRunsTheExitHooksAndEndsWith101) {
  const Case& c = GetParam();
  fs::path root = fs::temp_directory_path() /
                  ("exit-signal-probe-" + std::string(c.name) + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path data = root / "Corvane";  // the data folder under CORVANE_DATA_LOCATION
  fs::create_directories(data);
  fs::path signal = data / "exit_signal";
  if (c.present_at_start) std::ofstream(signal).put('x');

  platform::Command command;
  command.program = fs::path(CORVANE_BIN_DIR) / "exit-signal-probe";
  command.args = {(root / "marker").string()};
  command.env = {{"CORVANE_DATA_LOCATION", root.string()}};
  command.stdout_mode = platform::Stdio::Piped;
  auto child = platform::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  auto ready = child->stdout_pipe().read_line();
  ASSERT_TRUE(ready && *ready);
  ASSERT_EQ(**ready, "ready");

  switch (c.change) {
    case Change::Create: std::ofstream(signal).put('x'); break;
    case Change::Touch: fs::last_write_time(signal, fs::last_write_time(signal) + 2s); break;
    case Change::Delete: fs::remove(signal); break;
  }

  std::optional<platform::ExitStatus> status;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !status && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled);
    status = *polled;
  }
  if (!status) {
    (void)child->kill();
    (void)child->wait();
    FAIL() << "the probe did not end";
  }
  EXPECT_EQ(status->code, 101);
  // The sender's hook ran first and sent what was queued; then the next hook.
  EXPECT_EQ(read_file(root / "marker"), "sent probe-ready\nhooks ran\n");
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Changes, ExitSignalProbe,
                         ::testing::Values(Case{"created", false, Change::Create},
                                           Case{"touched", true, Change::Touch},
                                           Case{"deleted", true, Change::Delete}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

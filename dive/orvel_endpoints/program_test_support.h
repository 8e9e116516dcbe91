#pragma once
// Runs the built Corvane-dive-local as a subprocess in folders of its own:
// config and data folders in a fresh temporary folder, both output streams
// collected, exit code and time of the end observed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/test_support/hang_guard.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"

namespace orvel_endpoints::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A settings request for the Small model "model-<hash>" whose models service
// is https://x.test, for tests that never load a model.
inline std::string small_model_settings(const std::string& hash) {
  return R"({"version": 1, "kind": "LocalSettings", "body": {
    "cpu_model": {"enable_power_saving_mode": false},
    "download": {"meta_data_base_url": "https://x.test",
      "model": {"modelId": "model-)" +
         hash + R"(", "uploadTime": "2021-05-25T15:38:00.000Z",
        "crc32OverFileWithoutHeaders": ")" +
         hash + R"(", "modelSize": "Small", "isProductionReady": true,
        "isManuallySelectable": false}},
    "tune": {"enable_power_saving_mode": false},
    "run": {"is_enabled": true, "omit_prefix_suggestions": false, "line_suggestions": false}}})";
}

// The host of an address such as "https://host": what the proxy variables
// send to a local server, and what its certificate names.
inline std::string host_of(std::string_view address) {
  return std::string(address.substr(address.find("//") + 2));
}

// Polls for a file until it exists with content or the time runs out.
inline bool wait_until_exists(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The lines so far of the log files named after `log_file` (the logger
// writes engine_rCURRENT.log for engine.log) that hold `text`.
inline std::vector<std::string> log_lines_with(const fs::path& log_file, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(log_file.parent_path())) {
    if (!entry.path().filename().string().starts_with(log_file.stem().string())) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
  }
  return found;
}

// A temporary folder for one test, with the program's config and data roots.
class ProgramFolders {
 public:
  ProgramFolders() {
    fs::create_directories(root() / "config");
    fs::create_directories(root() / "data");
  }

  const fs::path& root() const { return temp_.path(); }
  // The product folders that the program makes inside the roots.
  fs::path config_folder() const { return root() / "config" / "Corvane"; }
  fs::path data_folder() const { return root() / "data" / "Corvane"; }
  fs::path version_folder() const { return config_folder() / "4.240.0"; }

  // The variables that point the program at these folders. Its web calls
  // (analytics events among them) go to a proxy on a loopback port where
  // nothing listens, so a test run never reaches past this machine.
  std::map<std::string, std::string> environment() const {
    return {{"CORVANE_CONFIG_LOCATION", (root() / "config").string()},
            {"CORVANE_DATA_LOCATION", (root() / "data").string()},
            {"CORVANE_DISABLE_WD", "true"},
            {"http_proxy", kNowhere},
            {"https_proxy", kNowhere},
            {"HTTPS_PROXY", kNowhere},
            {"ALL_PROXY", kNowhere}};
  }

  static constexpr const char* kNowhere = "http://127.0.0.1:9";

 private:
  test_support::TempDir temp_{"program"};
};

// One run of the program. The destructor kills a child still running.
class Program {
 public:
  // `program` defaults to the built Corvane-dive-local.
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          bool close_stdout_reader = false, const fs::path& program = {})
      : child_(command(args, env, program)) {
    EXPECT_EQ(child_.start_error(), "");
    if (close_stdout_reader) child_.close_stdout();
  }

  // Standard output up to and including its first line feed, or what came
  // before the stream closed or the time ran out.
  std::string read_stdout_line(std::chrono::milliseconds timeout = test_support::kHangGuard) {
    return child_.read_stdout_line(timeout);
  }

  // Waits for the end; the exit code, or none when the time ran out. A child
  // ended by a signal gives 128 + the signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = test_support::kHangGuard) {
    auto status = child_.wait(timeout);
    if (!status) return std::nullopt;
    return status->code ? *status->code : 128 + status->signal.value_or(0);
  }

  bool running() { return child_.running(); }
  int pid() const { return child_.pid(); }
  Clock::time_point ended_at() const { return child_.ended_at(); }
  const std::string& out() const { return child_.out(); }
  const std::string& err() const { return child_.err(); }

 private:
  // The test's own environment with the overrides; variables that would
  // change the run are left out.
  static platform::Command command(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const fs::path& program) {
    platform::Command c;
    c.program = program.empty() ? fs::path(CORVANE_BIN_DIR) / "Corvane-dive-local" : program;
    c.args = args;
    c.env.assign(env.begin(), env.end());
    c.env_removed = {"CHECK_SUPPORTED_PANIC", "FAIL_ON_FAULTY_CONFIG", "no_proxy", "NO_PROXY"};
    return c;
  }

  test_support::RunningProgram child_;
};

}  // namespace orvel_endpoints::testing

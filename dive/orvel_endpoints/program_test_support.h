#pragma once
// Runs the built Corvane-dive-local as a subprocess in folders of its own:
// config and data folders in a fresh temporary folder, both output streams
// collected, exit code and time of the end observed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvel_endpoints::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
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

// A temporary folder for one test, with the program's config and data roots.
class ProgramFolders {
 public:
  ProgramFolders() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("corvane_program_" + std::to_string(::getpid()) + "_" +
             (info ? std::string(info->test_suite_name()) + "_" + info->name() : "run"));
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "data");
  }
  ~ProgramFolders() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ProgramFolders(const ProgramFolders&) = delete;
  ProgramFolders& operator=(const ProgramFolders&) = delete;

  const fs::path& root() const { return root_; }
  // The product folders that the program makes inside the roots.
  fs::path config_folder() const { return root_ / "config" / "Corvane"; }
  fs::path data_folder() const { return root_ / "data" / "Corvane"; }
  fs::path version_folder() const { return config_folder() / "4.240.0"; }

  // The variables that point the program at these folders.
  std::map<std::string, std::string> environment() const {
    return {{"CORVANE_CONFIG_LOCATION", (root_ / "config").string()},
            {"CORVANE_DATA_LOCATION", (root_ / "data").string()},
            {"CORVANE_DISABLE_WD", "true"}};
  }

 private:
  fs::path root_;
};

// One run of the program. The destructor kills a child still running.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          bool close_stdout_reader = false) {
    const std::string program = std::string(CORVANE_BIN_DIR) + "/Corvane-dive-local";
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> args_copy = args;
    std::vector<char*> argv;
    std::string program_copy = program;
    argv.push_back(program_copy.data());
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's own environment with the overrides; the CTest marker and
    // variables that would change the run are left out.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* drop : {"CHECK_SUPPORTED_PANIC", "FAIL_ON_FAULTY_CONFIG"}) merged.erase(drop);
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_entries;
    for (const auto& [k, v] : merged) env_entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (close_stdout_reader) {
      close(out_fd_);
      out_fd_ = -1;
    }
  }

  ~Program() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // Standard output up to and including its first line feed, or what came
  // before the stream closed or the time ran out.
  std::string read_stdout_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    while (out_.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (!pump(deadline)) break;
    }
    return out_.substr(0, out_.find('\n') == std::string::npos ? out_.size() : out_.find('\n') + 1);
  }

  // Waits for the end; the exit code, or none when the time ran out. A child
  // ended by a signal gives 128 + the signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    while (!exit_code_) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ended_at_ = Clock::now();
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
    // Collect what is left of both streams.
    const auto drain_deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < drain_deadline && pump(drain_deadline)) {
    }
    return exit_code_;
  }

  bool running() {
    if (exit_code_) return false;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ended_at_ = Clock::now();
      return false;
    }
    return true;
  }

  Clock::time_point ended_at() const { return ended_at_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads whatever arrives until `deadline`; false when both streams are closed.
  bool pump(Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (poll(fds, 2, static_cast<int>(std::max<long long>(left, 0))) <= 0) return true;
    std::string* sinks[2] = {&out_, &err_};
    int* fdp[2] = {&out_fd_, &err_fd_};
    for (int k = 0; k < 2; ++k) {
      if (*fdp[k] < 0 || fds[k].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(*fdp[k], buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<size_t>(n));
      } else {
        close(*fdp[k]);
        *fdp[k] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
  Clock::time_point ended_at_{};
};

}  // namespace orvel_endpoints::testing

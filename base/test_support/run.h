#pragma once
// Runs a built program as a subprocess, the way a user or a peer would.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct RunResult {
  std::string out;
  std::string err;
  // The exit code; -1 when a signal ended the program.
  int exit_code = -1;
  // The program did not finish in time and was killed.
  bool timed_out = false;
};

// Starts `program` with `args`, writes `input` to its standard input and
// closes it, collects standard output and standard error until the program
// ends, and returns them with the exit code. A program that does not start
// gives exit code 127 and the reason on `err`. A program still running after
// `limit` is killed.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view input = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace test_support

#pragma once
// Runs a built program as a subprocess, the way a user or a peer would.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/process.h"
#include "base/test_support/hang_guard.h"

namespace test_support {

// A program started with its three standard streams piped: `input` is written
// to its standard input, which is then closed, and what it writes is collected
// while it runs. The destructor kills a child still running.
class RunningProgram {
 public:
  using Clock = std::chrono::steady_clock;

  // The command's stream modes are replaced by pipes.
  explicit RunningProgram(platform::Command command, std::string input = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Empty when the program started; otherwise "cannot start <program>: <reason>".
  const std::string& start_error() const { return start_error_; }

  // Collects what arrives (and writes what is left of the input) until
  // `deadline` or until something arrived; false once both output streams
  // and the input are closed.
  bool pump(Clock::time_point deadline);
  // Standard output up to and including its first line feed, or what came
  // before the stream closed or the time ran out.
  // Only a fault reaches the default limit: under a sanitizer on a loaded
  // machine a child's first line took over 20 s.
  std::string read_stdout_line(std::chrono::milliseconds timeout = kHangGuard);
  // Stops reading standard output: what the program writes there from now on fails.
  void close_stdout();

  // Waits for the end and collects what is left of the output; nullopt when
  // the time ran out first (the program still runs).
  std::optional<platform::ExitStatus> wait(std::chrono::milliseconds timeout);
  bool running();
  // Kills the program and waits for its end.
  void kill();

  // When the end was seen.
  Clock::time_point ended_at() const { return ended_at_; }
  // The process id; -1 when the program did not start.
  int pid() const { return child_ ? static_cast<int>(child_->id()) : -1; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool reaped();

  std::optional<platform::Child> child_;
  std::string start_error_;
  std::string input_;
  std::size_t written_ = 0;
  std::string out_;
  std::string err_;
  std::optional<platform::ExitStatus> status_;
  Clock::time_point ended_at_{};
};

// The resident memory of a running process in bytes (VmRSS in
// /proc/<pid>/status); none when it cannot be read.
std::optional<std::size_t> resident_bytes(int pid);

// False in a sanitizer build: AddressSanitizer's allocator keeps freed
// blocks in a quarantine (256 MiB by default) and pads every block, and
// ThreadSanitizer's shadow of the memory a program touches is resident too,
// so a program's resident memory there says little of what its own code
// holds. Bounds on resident memory hold only where this is true; the rest of
// such a test runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentMemoryIsMeasurable = false;
#else
inline constexpr bool kResidentMemoryIsMeasurable = true;
#endif
#else
inline constexpr bool kResidentMemoryIsMeasurable = true;
#endif

struct RunResult {
  std::string out;
  std::string err;
  // The exit code; -1 when a signal ended the program.
  int exit_code = -1;
  // The program did not finish in time and was killed.
  bool timed_out = false;
};

// Starts the command, writes `input` to its standard input and closes it,
// collects standard output and standard error until the program ends, and
// returns them with the exit code. A program that does not start gives exit
// code 127 and the reason on `err`. A program still running after `limit` is
// killed.
RunResult run_program(platform::Command command, std::string_view input = {},
                      std::chrono::milliseconds limit = kHangGuard);
// The same for `program` with `args`; a bare name is looked up in PATH.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view input = {}, std::chrono::milliseconds limit = kHangGuard);

}  // namespace test_support

/*
 * Runs a child with all three standard streams piped and moves bytes between it and the test
 * through pump(), one poll over stdout, stderr and stdin. read_stdout_line() and wait() call
 * pump() again and again against a deadline, and wait() also checks for the exit through reaped(),
 * which caches the status once it is seen. run_program() wraps one RunningProgram: start, wait up
 * to a limit, kill on timeout, then copy out what was collected.
 */
#include "base/test_support/run.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace test_support {

RunningProgram::RunningProgram(platform::Command command, std::string input)
    : input_(std::move(input)) {
  command.stdin_mode = platform::Stdio::Piped;
  command.stdout_mode = platform::Stdio::Piped;
  command.stderr_mode = platform::Stdio::Piped;
  auto child = platform::spawn(command);
  if (!child) {
    start_error_ = "cannot start " + command.program.string() + ": " + child.error().message();
    return;
  }
  child_.emplace(std::move(*child));
  auto& to_child = child_->stdin_pipe();
  // With no input, stdin closes at once, so the program sees end of file on its first read.
  if (input_.empty()) {
    to_child.close();
  } else {
    // Written from pump(): a program that answers before it has read all of
    // its input must not block on a full pipe.
    ::fcntl(to_child.fd(), F_SETFL, O_NONBLOCK);
  }
}

RunningProgram::~RunningProgram() {
  if (child_ && !reaped()) kill();
}

// poll ignores negative descriptors, and the checks below skip them too. The result is false only
// when there is no child or all three ends are closed.
bool RunningProgram::pump(Clock::time_point deadline) {
  if (!child_) return false;
  platform::Pipe* ends[3] = {&child_->stdout_pipe(), &child_->stderr_pipe(), &child_->stdin_pipe()};
  if (!ends[0]->is_open() && !ends[1]->is_open() && !ends[2]->is_open()) return false;
  pollfd fds[3] = {
      {ends[0]->fd(), POLLIN, 0}, {ends[1]->fd(), POLLIN, 0}, {ends[2]->fd(), POLLOUT, 0}};
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const int ready = ::poll(fds, 3, static_cast<int>(std::max<long long>(left, 0)));
  // A timeout or poll error still reports true; the callers' deadlines end their loops.
  if (ready <= 0) return true;
  std::string* sinks[2] = {&out_, &err_};
  for (int k = 0; k < 2; ++k) {
    if (fds[k].fd < 0 || fds[k].revents == 0) continue;
    char buffer[4096];
    auto n = ends[k]->read_some(buffer);
    // A read of 0 or an error closes that end, which is how end of file is recorded.
    if (n && *n > 0) {
      sinks[k]->append(buffer, *n);
    } else {
      ends[k]->close();
    }
  }
  if (fds[2].fd >= 0 && fds[2].revents != 0) {
    // Unless the pipe is writable, the write counts as failed. Only EAGAIN or EINTR keep stdin
    // open; a zero or failed write, or the last byte written, closes it. Example: 10 000 input
    // bytes with 8 192 accepted leave written_ at 8 192 and stdin open.
    const auto n = (fds[2].revents & POLLOUT)
                       ? ::write(fds[2].fd, input_.data() + written_, input_.size() - written_)
                       : -1;
    if (n > 0) written_ += static_cast<std::size_t>(n);
    const bool again = n < 0 && (errno == EAGAIN || errno == EINTR);
    if (!again && (n <= 0 || written_ == input_.size())) ends[2]->close();
  }
  return true;
}

// Nothing is consumed: out_ still holds the line, so a second call returns the same line.
std::string RunningProgram::read_stdout_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (!pump(deadline)) break;
  }
  const auto end = out_.find('\n');
  return out_.substr(0, end == std::string::npos ? out_.size() : end + 1);
}

void RunningProgram::close_stdout() {
  if (child_) child_->stdout_pipe().close();
}

// The first status seen is cached, so later calls never ask the child again.
bool RunningProgram::reaped() {
  if (status_) return true;
  auto status = child_->try_wait();
  if (!status || !status->has_value()) return false;
  status_ = **status;
  ended_at_ = Clock::now();
  return true;
}

// Pumps in slices of at most 20 ms so the exit is checked often, and sleeps 1 ms when pump has
// nothing left to poll. After the exit, stdin is closed and the output is drained for at most 2 s.
std::optional<platform::ExitStatus> RunningProgram::wait(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (!reaped()) {
    if (Clock::now() >= deadline) return std::nullopt;
    // Short slices: the end of the program shows only through waitpid.
    if (!pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // What is left of both streams; the input nobody reads any more is dropped.
  child_->stdin_pipe().close();
  const auto drain_deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < drain_deadline && pump(drain_deadline)) {
  }
  return status_;
}

bool RunningProgram::running() {
  return child_ && !reaped();
}

// A child already reaped is left alone. Otherwise the kill result is ignored, and the blocking
// wait records the status.
void RunningProgram::kill() {
  if (!child_ || reaped()) return;
  (void)child_->kill();
  if (auto status = child_->wait(); status) {
    status_ = *status;
    ended_at_ = Clock::now();
  }
}

RunResult run_program(platform::Command command, std::string_view input,
                      std::chrono::milliseconds limit) {
  RunningProgram program(std::move(command), std::string(input));
  RunResult result;
  if (!program.start_error().empty()) {
    // 127 matches the shell's code for a command that cannot be run.
    result.exit_code = 127;
    result.err = program.start_error();
    return result;
  }
  auto status = program.wait(limit);
  if (!status) {
    program.kill();
    result.timed_out = true;
  }
  result.out = program.out();
  result.err = program.err();
  // A status without a code (ended by a signal) gives -1, the same as a timeout; timed_out tells
  // the two apart.
  result.exit_code = status ? status->code.value_or(-1) : -1;
  return result;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view input, std::chrono::milliseconds limit) {
  platform::Command command;
  command.program = program;
  command.args = args;
  return run_program(std::move(command), input, limit);
}

// VmRSS is given in KiB: "VmRSS:    2048 kB" gives 2 097 152. rfind at position 0 is a prefix
// test.
std::optional<std::size_t> resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::size_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace test_support

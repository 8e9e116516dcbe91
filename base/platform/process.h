#pragma once
// Child processes: start a program with chosen standard streams, close its
// input, wait for it and read how it ended. A child is never killed by its
// handle going away; only kill() does that.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

enum class Stdio {
  Inherit,  // the parent's own stream
  Null,     // /dev/null
  Piped,    // a pipe whose other end the parent holds
};

struct Command {
  // A bare name is looked up in PATH.
  std::filesystem::path program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Variables set (or replaced) in the child's copy of the environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables left out of the child's copy of the environment.
  std::vector<std::string> env_removed;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
};

// The parent's end of one pipe to a child; close-on-exec, closed on destruction.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  bool is_open() const { return fd_ >= 0; }
  // The descriptor, for waiting on several pipes at once; -1 when closed.
  int fd() const { return fd_; }
  void close();
  // Reads what is there (waiting for something); 0 bytes means the other end closed.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer);
  // Reads up to and without the next line feed; nullopt at the end before any byte.
  std::expected<std::optional<std::string>, std::error_code> read_line();
  std::expected<void, std::error_code> write_all(std::string_view bytes);

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  // The exit code when it exited; nullopt when a signal ended it.
  std::optional<int> code;
  // The signal that ended it, if one did.
  std::optional<int> signal;
  bool core_dumped = false;

  bool success() const { return code == 0; }
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipes; the child itself runs on.
  ~Child() = default;

  pid_t id() const { return pid_; }
  Pipe& stdin_pipe() { return stdin_; }
  Pipe& stdout_pipe() { return stdout_; }
  Pipe& stderr_pipe() { return stderr_; }

  // Waits without a time limit for the child to end.
  std::expected<ExitStatus, std::error_code> wait();
  // The status when the child has ended, nullopt while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Sends SIGKILL (nothing when it was already waited for).
  std::expected<void, std::error_code> kill();

 private:
  friend std::expected<Child, std::error_code> spawn(const Command& command);
  Child(pid_t pid, Pipe in, Pipe out, Pipe err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  pid_t pid_ = -1;
  std::optional<ExitStatus> reaped_;
  Pipe stdin_, stdout_, stderr_;
};

// Starts the program. Fails with the system's error when it cannot start
// (for instance a program that does not exist).
std::expected<Child, std::error_code> spawn(const Command& command);

// "SIGKILL" and the like; "SIG" + the number when it has no name.
std::string signal_name(int signal);

}  // namespace platform

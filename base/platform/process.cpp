/*
 * Starts child processes with posix_spawnp and keeps their pipes and exit status. spawn plans the
 * three standard streams, recording each descriptor it opens in an Fds list so that all of them
 * close on any early return. It then builds argv and a merged environment and spawns. Only the
 * parent's pipe ends leave that list, moving into Pipes owned by the returned Child. Child caches
 * the decoded status in reaped_ after the first successful wait or try_wait, so later waits and
 * kill answer without using the pid again.
 */
#include "base/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

extern char** environ;

namespace platform {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// A status that is neither an exit nor a signal leaves both code and signal empty, so success() is
// false for it.
ExitStatus decode(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.core_dumped = WCOREDUMP(status);
  }
  return out;
}

// Descriptors made for one spawn; whatever is left is closed on the way out.
struct Fds {
  std::vector<int> fds;
  // Runs on every return from spawn, so the parent closes the child's ends. A pipe's write end
  // left open here would keep the parent's reader from ever seeing end of file.
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  int release(int fd) {
    std::erase(fds, fd);
    return fd;
  }
};

// The child's end for one stream (-1: inherit), and the parent's end of a pipe.
struct StreamPlan {
  int child_fd = -1;
  int parent_fd = -1;
};

// child_reads picks the direction: for stdin the child gets the pipe's read end and the parent its
// write end, and for stdout and stderr the reverse. Inherit leaves both ends at -1, so spawn adds
// no dup2 and the child keeps the parent's stream.
std::expected<StreamPlan, std::error_code> plan_stream(Stdio mode, bool child_reads, Fds& fds) {
  StreamPlan plan;
  if (mode == Stdio::Null) {
    int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    plan.child_fd = fds.keep(fd);
  } else if (mode == Stdio::Piped) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_error());
    fds.keep(ends[0]);
    fds.keep(ends[1]);
    plan.child_fd = child_reads ? ends[0] : ends[1];
    plan.parent_fd = child_reads ? ends[1] : ends[0];
  }
  return plan;
}

}  // namespace

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::size_t, std::error_code> Pipe::read_some(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Reads one byte per system call so nothing after the line feed is taken from the pipe. Example:
// "a\n\nb" then end gives "a", then "" (any is set), then "b", then nullopt.
std::expected<std::optional<std::string>, std::error_code> Pipe::read_line() {
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    auto n = read_some(std::span<char>(&c, 1));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

std::expected<void, std::error_code> Pipe::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

// Only an interrupted waitpid is retried; any other failure is returned and leaves reaped_ empty,
// so a later call tries again.
std::expected<ExitStatus, std::error_code> Child::wait() {
  if (reaped_) return *reaped_;
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  reaped_ = decode(status);
  return *reaped_;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  // WNOHANG makes waitpid return 0 while the child runs, which becomes nullopt and leaves reaped_
  // empty.
  if (reaped_) return reaped_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = decode(status);
  return reaped_;
}

std::expected<void, std::error_code> Child::kill() {
  // Once reaped, the pid may already name another process, so no signal is sent.
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<Child, std::error_code> spawn(const Command& command) {
  Fds fds;
  auto in = plan_stream(command.stdin_mode, true, fds);
  if (!in) return std::unexpected(in.error());
  auto out = plan_stream(command.stdout_mode, false, fds);
  if (!out) return std::unexpected(out.error());
  auto err = plan_stream(command.stderr_mode, false, fds);
  if (!err) return std::unexpected(err.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so only these three reach the child.
  if (in->child_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in->child_fd, 0);
  if (out->child_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out->child_fd, 1);
  if (err->child_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err->child_fd, 2);
  // Descriptors this process inherited without close-on-exec (from the
  // editor that started it, say) do not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with the default SIGPIPE and an empty signal mask, even
  // where this process ignores SIGPIPE or blocks signals in the calling thread.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv holds pointers into argv_text, so argv_text must outlive the posix_spawnp call; the
  // program path doubles as argv[0].
  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.string());
  for (const auto& a : command.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Inherited entries whose name is overridden or removed are dropped, then every override is
  // appended. Example: environ has PATH=/bin and HOME=/h, env sets HOME=/x and env_removed names
  // PATH, so the child gets only HOME=/x. An entry without '=' is kept as it is.
  std::map<std::string, std::string> overrides(command.env.begin(), command.env.end());
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) {
      const std::string name(entry.substr(0, eq));
      if (overrides.contains(name) || std::ranges::count(command.env_removed, name) > 0) continue;
    }
    env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc =
      ::posix_spawnp(&pid, argv_text[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns its error number instead of setting errno, so rc itself becomes the code;
  // a missing program is reported here.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  auto parent_end = [&](const StreamPlan& plan) {
    // Taking the parent end out of Fds before Fds is destroyed leaves the Pipe in Child as its
    // only owner.
    return plan.parent_fd >= 0 ? Pipe(fds.release(plan.parent_fd)) : Pipe();
  };
  return Child(pid, parent_end(*in), parent_end(*out), parent_end(*err));
}

std::string signal_name(int signal) {
  // sigabbrev_np gives the name without its prefix, or null for a number with no name; 9 gives
  // "KILL", returned as "SIGKILL".
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev == nullptr) return "SIG" + std::to_string(signal);
  return std::string("SIG") + abbrev;
}

}  // namespace platform

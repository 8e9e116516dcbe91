#include "base/test_support/fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/test_support/temp_dir.h"

namespace test_support {
namespace {

void make_stop_pipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}

void stop(const int (&ends)[2]) {
  const char byte = 1;
  (void)!::write(ends[1], &byte, 1);
}

void close_pipe(int (&ends)[2]) {
  for (int& fd : ends) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Waits for `fd` to be ready for `events`, or for the stop pipe; false on stop.
bool ready(int fd, short events, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

FifoWriter::FifoWriter(std::filesystem::path path, std::string content)
    : path_(std::move(path)), content_(std::move(content)) {
  make_fifo(path_);
  make_stop_pipe(stop_);
  thread_ = std::thread([this] { run(); });
}

FifoWriter::~FifoWriter() {
  stop(stop_);
  // A reader of our own lets a writer that waits in its open go on to see the stop.
  const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  thread_.join();
  if (reader >= 0) ::close(reader);
  close_pipe(stop_);
}

void FifoWriter::run() {
  // A reader that goes away early makes the write fail instead of ending
  // the test program.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Waits for a reader, as the writer of <(cat file) does.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t at = 0;
  while (at < content_.size() && ready(fd, POLLOUT, stop_[0])) {
    const ssize_t n = ::write(fd, content_.data() + at, content_.size() - at);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

FifoReader::FifoReader(std::filesystem::path path) : path_(std::move(path)) {
  make_fifo(path_);
  // Opened here, before any writer: a FIFO opened for reading without
  // waiting shows its end only after a writer has come and gone.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
  make_stop_pipe(stop_);
  thread_ = std::thread([this] { run(); });
}

FifoReader::~FifoReader() {
  stop(stop_);
  thread_.join();
  ::close(fd_);
  close_pipe(stop_);
}

void FifoReader::run() {
  char buffer[65536];
  while (ready(fd_, POLLIN, stop_[0])) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;  // the writer closed its end
    {
      std::lock_guard lock(mutex_);
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    arrived_.notify_all();
  }
}

bool FifoReader::wait_for(std::string_view text, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, bound, [&] { return received_.find(text) != std::string::npos; });
}

std::string FifoReader::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace test_support

#pragma once
// FIFOs (named pipes) whose other end a thread of the test holds: one that
// writes a text into it, one that reads what comes out of it. A user may hand
// the program such a path (<(cat bundle.pem), a log piped to a reader).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/test_support/hang_guard.h"

namespace test_support {

// Makes a FIFO at `path`; a thread waits for a reader to open it, writes
// `content` and closes it, so the reader meets the end after the content.
// The destructor lets the thread go when no reader came or stopped reading.
class FifoWriter {
 public:
  FifoWriter(std::filesystem::path path, std::string content);
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void run();

  std::filesystem::path path_;
  std::string content_;
  int stop_[2] = {-1, -1};  // a pipe: a byte in it stops the thread
  std::thread thread_;
};

// Makes a FIFO at `path` and holds it open for reading from the start, so a
// writer's open finds a reader; a thread collects what comes until the
// first writer closes its end.
class FifoReader {
 public:
  explicit FifoReader(std::filesystem::path path);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Waits until what came holds `text`; false when the bound came first.
  bool wait_for(std::string_view text, std::chrono::milliseconds bound = kHangGuard);
  // Everything that came so far.
  std::string received() const;

 private:
  void run();

  std::filesystem::path path_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::string received_;
  std::thread thread_;
};

}  // namespace test_support

// A fixed-capacity ring buffer of bytes with a blocking reader and writer.
//
// The buffer never allocates after construction; a writer that finds it full
// waits until a reader frees space, and close() wakes both sides.

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace io {

class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : data_(capacity) {
    if (capacity == 0) throw std::invalid_argument("capacity must be positive");
  }

  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Writes all of `bytes`, waiting for space as needed. Returns false when
  // the buffer was closed before everything was written.
  bool write(std::span<const std::byte> bytes) {
    std::unique_lock lock(mutex_);
    while (!bytes.empty()) {
      space_.wait(lock, [&] { return closed_ || size_ < data_.size(); });
      if (closed_) return false;
      size_t n = std::min(bytes.size(), data_.size() - size_);
      size_t tail = (head_ + size_) % data_.size();
      size_t first = std::min(n, data_.size() - tail);
      std::memcpy(&data_[tail], bytes.data(), first);
      std::memcpy(&data_[0], bytes.data() + first, n - first);
      size_ += n;
      bytes = bytes.subspan(n);
      ready_.notify_one();
    }
    return true;
  }

  // Reads up to out.size() bytes; waits while the buffer is empty and open.
  // Returns 0 only at the end: closed and drained.
  size_t read(std::span<std::byte> out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || size_ > 0; });
    size_t n = std::min(out.size(), size_);
    size_t first = std::min(n, data_.size() - head_);
    std::memcpy(out.data(), &data_[head_], first);
    std::memcpy(out.data() + first, &data_[0], n - first);
    head_ = (head_ + n) % data_.size();
    size_ -= n;
    if (n > 0) space_.notify_one();
    return n;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    space_.notify_all();
    ready_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return size_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::condition_variable ready_;
  std::vector<std::byte> data_;
  size_t head_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
};

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (static_cast<T>(-1) - (c - '0')) / 10) return std::nullopt;  // overflow
    value = value * 10 + static_cast<T>(c - '0');
  }
  return value;
}

}  // namespace io

#ifdef RING_BUFFER_DEMO
#include <iostream>
#include <thread>

int main() {
  io::RingBuffer ring(16);
  std::thread producer([&] {
    const std::string text = "The quick brown fox jumps over the lazy dog. ";
    for (int i = 0; i < 100; ++i) {
      ring.write(std::as_bytes(std::span(text.data(), text.size())));
    }
    ring.close();
  });
  std::byte chunk[7];
  size_t total = 0;
  while (size_t n = ring.read(chunk)) total += n;
  producer.join();
  std::cout << "read " << total << " bytes\n";
  assert(total == 4500);
  return 0;
}
#endif

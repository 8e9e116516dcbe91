#pragma once
// The open local connections, how many were ever opened, and the cap on how
// many may be open at once. The idle rule reads both counts, so that a
// connection that opened and closed between two of its checks still counts as
// use; the acceptor refuses connections past the cap, so that a flood of
// connections cannot take every thread and descriptor of the process.

#include <atomic>
#include <cstdint>

namespace orvel_endpoints::local {

class ConnectionCount;

// One counted open connection; the count drops when the slot goes away.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(ConnectionCount* count) : count_(count) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { release(); }

  bool counted() const { return count_ != nullptr; }
  void release();

 private:
  ConnectionCount* count_ = nullptr;
};

class ConnectionCount {
 public:
  // A slot unless `cap` connections are open already (then an empty one).
  ConnectionSlot try_open(std::uint64_t cap);

  // Connections open now.
  std::uint64_t open() const { return open_.load(); }
  // Connections opened since the process started, closed ones included.
  std::uint64_t opened() const { return opened_.load(); }

 private:
  friend class ConnectionSlot;
  std::atomic<std::uint64_t> open_{0};
  std::atomic<std::uint64_t> opened_{0};
};

// The process-wide count of local connections; starts at 0.
ConnectionCount& local_connection_count();

}  // namespace orvel_endpoints::local

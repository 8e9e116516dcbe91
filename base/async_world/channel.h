#pragma once
// Channels over which threads meet: many senders, one receiver, first in first
// out. Three shapes:
//   unbounded_channel<T>()  sends never wait;
//   bounded_channel<T>(n)   a send waits while n items are queued;
//   bounded_channel<T>(0)   rendezvous: a send waits until the receiver has taken
//                           the value, and fails when the receiver is gone.
// A send fails, handing the value back, once the receiver is gone. A receive
// reports Disconnected once every sender is gone and the queue is empty.
// An unbounded channel can be told to keep only its newest item, for a reader
// that is not ready yet and needs no more than the latest state.
// Select waits until the first of several receivers has something to take.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace async_world {

enum class RecvError {
  Empty,         // try_recv only: nothing queued yet
  Timeout,       // recv_timeout only: nothing arrived in time
  Disconnected,  // every sender is gone and nothing is left
};

template <class T>
struct SendError {
  enum class Kind {
    Full,          // try_send only: no room (rendezvous: no receiver waiting)
    Timeout,       // send_timeout only: no room or no taker in time
    Disconnected,  // the receiver is gone
  };
  Kind kind;
  T value;  // handed back
};

namespace detail {

// Lets one Select wait on several channels.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool notified = false;

  void notify() {
    {
      std::lock_guard lock(mutex);
      notified = true;
    }
    cv.notify_all();
  }
};

// The part of a channel that does not depend on the item type.
class ChannelCore {
 public:
  virtual ~ChannelCore() = default;

  // True when a receive would not wait: an item is queued or no sender is left.
  bool recv_ready() {
    std::lock_guard lock(mutex_);
    return recv_ready_locked();
  }
  void add_waiter(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
  }
  void remove_waiter(const Waiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](const auto& w) { return w.get() == waiter; });
  }

 protected:
  virtual bool recv_ready_locked() const = 0;
  void notify_waiters_locked() {
    for (auto& w : waiters_) w->notify();
  }

  std::mutex mutex_;
  std::condition_variable changed_;

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

template <class T>
class ChannelState final : public ChannelCore {
 public:
  using Clock = std::chrono::steady_clock;

  // capacity: nullopt = unbounded, 0 = rendezvous.
  explicit ChannelState(std::optional<std::size_t> capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) {
      changed_.notify_all();
      notify_waiters_locked();
    }
  }
  void drop_receiver() {
    std::deque<T> unread;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      // A rendezvous sender takes its own value back; otherwise nobody will
      // read what is queued, so release it now.
      if (capacity_ != std::size_t{0}) unread.swap(queue_);
      changed_.notify_all();
    }
    // Released outside the lock: an item may hold a sender of this very
    // channel, or run code on release that sends on it.
  }

  std::expected<void, SendError<T>> send(T value, std::optional<Clock::time_point> deadline,
                                         bool wait) {
    std::unique_lock lock(mutex_);
    using Kind = typename SendError<T>::Kind;
    auto fail = [&](Kind kind) -> std::expected<void, SendError<T>> {
      return std::unexpected<SendError<T>>(std::in_place, kind, std::move(value));
    };
    if (!receiver_alive_) return fail(Kind::Disconnected);
    if (!capacity_) {
      std::deque<T> replaced;
      if (keep_newest_) replaced.swap(queue_);
      push_locked(std::move(value));
      lock.unlock();
      return {};  // `replaced` goes outside the lock, as in drop_receiver
    }
    // Bounded: room is below capacity. Rendezvous: the hand-over slot is free.
    std::size_t limit = *capacity_ == 0 ? 1 : *capacity_;
    auto has_room = [&] { return !receiver_alive_ || queue_.size() < limit; };
    if (!wait) {
      bool taker = *capacity_ != 0 || waiting_receivers_ > 0;
      if (!has_room() || !taker) return fail(Kind::Full);
      push_locked(std::move(value));
      return {};
    }
    if (!wait_for(lock, deadline, has_room)) return fail(Kind::Timeout);
    if (!receiver_alive_) return fail(Kind::Disconnected);
    push_locked(std::move(value));
    if (*capacity_ != 0) return {};

    // Rendezvous: wait until the receiver has taken this very value.
    std::uint64_t ticket = pushed_;
    auto taken = [&] { return taken_ >= ticket || !receiver_alive_; };
    bool in_time = wait_for(lock, deadline, taken);
    if (taken_ >= ticket) return {};
    // Still queued: it is the only item, since the slot holds one at a time.
    T back = std::move(queue_.front());
    queue_.pop_front();
    --pushed_;
    changed_.notify_all();
    return std::unexpected(
        SendError<T>{in_time ? Kind::Disconnected : Kind::Timeout, std::move(back)});
  }

  std::expected<T, RecvError> recv(std::optional<Clock::time_point> deadline, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) {
      ++waiting_receivers_;
      bool in_time = wait_for(lock, deadline, [&] { return recv_ready_locked(); });
      --waiting_receivers_;
      if (!in_time) return std::unexpected(RecvError::Timeout);
    }
    if (queue_.empty()) {
      return std::unexpected(senders_ == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    T value = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    changed_.notify_all();
    return value;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  bool receiver_alive() {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  // Unbounded channels only. Turning it on leaves what is queued alone: the
  // next send replaces it.
  void set_keep_newest(bool on) {
    std::lock_guard lock(mutex_);
    keep_newest_ = on && !capacity_;
  }

 private:
  bool recv_ready_locked() const override { return !queue_.empty() || senders_ == 0; }

  void push_locked(T value) {
    queue_.push_back(std::move(value));
    ++pushed_;
    changed_.notify_all();
    notify_waiters_locked();
  }

  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline,
                Pred pred) {
    if (!deadline) {
      changed_.wait(lock, pred);
      return true;
    }
    return changed_.wait_until(lock, *deadline, pred);
  }

  const std::optional<std::size_t> capacity_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::size_t waiting_receivers_ = 0;
  bool keep_newest_ = false;
  std::uint64_t pushed_ = 0;  // items ever queued (minus rendezvous take-backs)
  std::uint64_t taken_ = 0;   // items ever received
};

}  // namespace detail

template <class T>
class Sender {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits for room (rendezvous: for the receiver to take the value).
  std::expected<void, SendError<T>> send(T value) const {
    return state_->send(std::move(value), std::nullopt, true);
  }
  std::expected<void, SendError<T>> try_send(T value) const {
    return state_->send(std::move(value), std::nullopt, false);
  }
  std::expected<void, SendError<T>> send_timeout(T value, Clock::duration timeout) const {
    return state_->send(std::move(value), Clock::now() + timeout, true);
  }
  // True once the receiver is gone: every later send fails.
  bool closed() const { return !state_->receiver_alive(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  std::expected<T, RecvError> recv() const { return state_->recv(std::nullopt, true); }
  std::expected<T, RecvError> try_recv() const { return state_->recv(std::nullopt, false); }
  std::expected<T, RecvError> recv_timeout(Clock::duration timeout) const {
    return state_->recv(Clock::now() + timeout, true);
  }
  // Items queued now.
  std::size_t size() const { return state_->size(); }
  // While on (unbounded channels only), each send first drops whatever is
  // still queued, so at most the newest item waits.
  void keep_newest(bool on) const { state_->set_keep_newest(on); }

  std::shared_ptr<detail::ChannelCore> core() const { return state_; }

 private:
  void release() {
    if (state_) state_->drop_receiver();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::nullopt);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// Waits until one of several receivers can be read without waiting, and names
// it by the index it got when added. Readiness is a hint for one reader: the
// caller then takes the item with try_recv on that receiver.
class Select {
 public:
  using Clock = std::chrono::steady_clock;

  template <class T>
  std::size_t add(const Receiver<T>& receiver) {
    cores_.push_back(receiver.core());
    return cores_.size() - 1;
  }

  std::size_t ready() { return *wait(std::nullopt); }
  std::optional<std::size_t> ready_timeout(Clock::duration timeout) {
    return wait(Clock::now() + timeout);
  }
  std::optional<std::size_t> try_ready() {
    for (std::size_t i = 0; i < cores_.size(); ++i) {
      if (cores_[i]->recv_ready()) return i;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::size_t> wait(std::optional<Clock::time_point> deadline) {
    auto waiter = std::make_shared<detail::Waiter>();
    for (auto& c : cores_) c->add_waiter(waiter);
    std::optional<std::size_t> found;
    for (;;) {
      found = try_ready();
      if (found) break;
      std::unique_lock lock(waiter->mutex);
      auto notified = [&] { return waiter->notified; };
      if (deadline) {
        if (!waiter->cv.wait_until(lock, *deadline, notified)) break;
      } else {
        waiter->cv.wait(lock, notified);
      }
      waiter->notified = false;
    }
    for (auto& c : cores_) c->remove_waiter(waiter.get());
    return found;
  }

  std::vector<std::shared_ptr<detail::ChannelCore>> cores_;
};

}  // namespace async_world

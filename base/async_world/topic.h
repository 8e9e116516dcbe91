#pragma once
// A topic is a broadcast channel of one message type: any thread publishes,
// every subscriber that exists at that moment receives its own copy, in order.
// It holds the last `capacity` messages; a subscriber that falls further
// behind is told how many it missed and goes on with the oldest one still held.
// A message published while nobody subscribes is not kept.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace async_world {

inline constexpr std::size_t kTopicCapacity = 128;

// A subscriber fell behind and `missed` messages were lost for it.
struct Lagged {
  std::uint64_t missed = 0;

  std::string text() const {
    return "subscriber lagged behind and missed " + std::to_string(missed) + " messages";
  }
  bool operator==(const Lagged&) const = default;
};

// Every publishing handle is gone and the subscriber has read everything.
struct TopicClosed {
  bool operator==(const TopicClosed&) const = default;
};
// Nothing to read yet (non-waiting receives only).
struct TopicEmpty {
  bool operator==(const TopicEmpty&) const = default;
};

// One receive: a message, a lag report, the end mark, or nothing yet.
template <class T>
using TopicItem = std::variant<T, Lagged, TopicClosed, TopicEmpty>;

namespace detail {

template <class T>
class TopicState {
 public:
  using Clock = std::chrono::steady_clock;
  using Waker = std::function<void()>;

  explicit TopicState(std::size_t capacity) : capacity_(capacity) {}

  void add_publisher() {
    std::lock_guard lock(mutex_);
    ++publishers_;
  }
  void drop_publisher() {
    std::vector<Waker> to_wake;
    {
      std::lock_guard lock(mutex_);
      if (--publishers_ != 0) return;
      closed_ = true;
      to_wake = wakers_locked();
    }
    changed_.notify_all();
    for (auto& w : to_wake) w();
  }

  // Returns the number of subscribers reached, or the message when there is none.
  std::expected<std::size_t, T> publish(T message) {
    std::vector<Waker> to_wake;
    std::size_t reached;
    {
      std::lock_guard lock(mutex_);
      if (subscribers_ == 0) return std::unexpected(std::move(message));
      ring_.push_back(std::move(message));
      ++next_seq_;
      if (ring_.size() > capacity_) {
        ring_.pop_front();
        ++head_seq_;
      }
      reached = subscribers_;
      to_wake = wakers_locked();
    }
    changed_.notify_all();
    for (auto& w : to_wake) w();
    return reached;
  }

  // A new subscriber starts after the last message published so far.
  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++subscribers_;
    return next_seq_;
  }
  void unsubscribe(std::uint64_t waker_id) {
    std::lock_guard lock(mutex_);
    if (waker_id != 0) wakers_.erase(waker_id);
    if (--subscribers_ == 0) {
      // Nobody can read the held messages any more.
      ring_.clear();
      head_seq_ = next_seq_;
    }
  }

  std::uint64_t add_waker(Waker waker) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = ++last_waker_id_;
    wakers_.emplace(id, std::move(waker));
    return id;
  }

  // `next` is the subscriber's position; it is advanced past what is returned.
  TopicItem<T> receive(std::uint64_t& next, std::optional<Clock::time_point> deadline, bool wait) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return next < next_seq_ || closed_; };
    if (wait) {
      if (!deadline) {
        changed_.wait(lock, ready);
      } else if (!changed_.wait_until(lock, *deadline, ready)) {
        return TopicEmpty{};
      }
    }
    if (next < head_seq_) {
      Lagged lag{head_seq_ - next};
      next = head_seq_;
      return lag;
    }
    if (next < next_seq_) {
      T copy = ring_[static_cast<std::size_t>(next - head_seq_)];
      ++next;
      return copy;
    }
    if (closed_) return TopicClosed{};
    return TopicEmpty{};
  }

  bool has_item(std::uint64_t next) {
    std::lock_guard lock(mutex_);
    return next < next_seq_ || closed_;
  }

  std::size_t subscriber_count() {
    std::lock_guard lock(mutex_);
    return subscribers_;
  }

 private:
  std::vector<Waker> wakers_locked() const {
    std::vector<Waker> out;
    out.reserve(wakers_.size());
    for (const auto& [id, w] : wakers_) out.push_back(w);
    return out;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> ring_;
  std::uint64_t head_seq_ = 0;  // position of ring_.front()
  std::uint64_t next_seq_ = 0;  // position of the next message to publish
  std::size_t publishers_ = 0;
  std::size_t subscribers_ = 0;
  bool closed_ = false;
  std::map<std::uint64_t, Waker> wakers_;
  std::uint64_t last_waker_id_ = 0;
};

}  // namespace detail

template <class T>
class TopicReceiver;

// A publishing handle: cheap to copy; every copy publishes into the same topic.
// The topic closes when its last handle is released.
template <class T>
class Topic {
 public:
  explicit Topic(std::size_t capacity = kTopicCapacity)
      : state_(std::make_shared<detail::TopicState<T>>(capacity)) {
    state_->add_publisher();
  }
  Topic(const Topic& other) : state_(other.state_) { state_->add_publisher(); }
  Topic& operator=(const Topic& other) {
    Topic copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  ~Topic() { state_->drop_publisher(); }

  // The number of subscribers reached, or the message back when there is none.
  std::expected<std::size_t, T> publish(T message) const {
    return state_->publish(std::move(message));
  }
  // Receives every message published from now on.
  TopicReceiver<T> subscribe() const { return TopicReceiver<T>(state_); }
  std::size_t subscriber_count() const { return state_->subscriber_count(); }

 private:
  std::shared_ptr<detail::TopicState<T>> state_;
};

// One subscription. Receives may wait (recv), wait a while (recv_timeout) or
// not at all (try_recv). A waker, when set, is called after every publication
// and at the close, on the publishing thread; it must only schedule work.
template <class T>
class TopicReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TopicReceiver(std::shared_ptr<detail::TopicState<T>> state)
      : state_(std::move(state)), next_(state_->subscribe()) {}
  TopicReceiver(const TopicReceiver&) = delete;
  TopicReceiver(TopicReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), waker_id_(other.waker_id_) {
    other.waker_id_ = 0;
  }
  TopicReceiver& operator=(TopicReceiver&&) = delete;
  ~TopicReceiver() {
    if (state_) state_->unsubscribe(waker_id_);
  }

  // Waits for a message, a lag report or the end mark (never TopicEmpty).
  TopicItem<T> recv() { return state_->receive(next_, std::nullopt, true); }
  TopicItem<T> recv_timeout(Clock::duration timeout) {
    return state_->receive(next_, Clock::now() + timeout, true);
  }
  TopicItem<T> try_recv() { return state_->receive(next_, std::nullopt, false); }
  bool has_item() const { return state_->has_item(next_); }

  void set_waker(std::function<void()> waker) { waker_id_ = state_->add_waker(std::move(waker)); }

 private:
  std::shared_ptr<detail::TopicState<T>> state_;
  std::uint64_t next_;
  std::uint64_t waker_id_ = 0;
};

}  // namespace async_world

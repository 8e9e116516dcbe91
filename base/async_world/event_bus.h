#pragma once
// The process's event bus: named, typed topics in one registry, and the two
// ways to consume them from outside a topic's own receiver:
//   subscribe_blocking  an ordinary thread reads a plain channel that a task on
//                       the runtime keeps filled from the topic;
//   subscribe_async     a handler runs on the runtime for every item, one item
//                       at a time, in order.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/async_world/channel.h"
#include "base/async_world/error.h"
#include "base/async_world/runtime.h"
#include "base/async_world/topic.h"

namespace async_world {

// A readable name of a type, e.g. "async_world::Lagged".
std::string type_name(const std::type_info& type);
template <class T>
std::string type_name() {
  return type_name(typeid(T));
}

// Names to topics; an entry keeps one publishing handle, so a registered topic
// never closes. Entries are never removed.
class TopicRegistry {
 public:
  template <class T>
  std::expected<Topic<T>, Error> get_or_create(std::string name) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(name);
    if (found != entries_.end()) {
      if (found->second.type != std::type_index(typeid(T))) {
        return std::unexpected(Error{Error::Kind::TopicTypeMismatch,
                                     "Requested topic " + name + " with type " + type_name<T>() +
                                         " but topic is already registered with type " +
                                         found->second.type_name});
      }
      return *std::static_pointer_cast<Topic<T>>(found->second.handle);
    }
    // A fresh topic has no subscriber: what is published before one comes is lost.
    auto handle = std::make_shared<Topic<T>>(kTopicCapacity);
    Topic<T> copy = *handle;
    entries_.emplace(std::move(name), Entry{std::type_index(typeid(T)), type_name<T>(), handle});
    return copy;
  }

 private:
  struct Entry {
    std::type_index type;
    std::string type_name;
    std::shared_ptr<void> handle;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide registry, created on first use.
TopicRegistry& topic_registry();

template <class T>
std::expected<Topic<T>, Error> get_or_create_topic(std::string name) {
  return topic_registry().get_or_create<T>(std::move(name));
}

// An item of a blocking subscription: a message, or a lag report.
template <class T>
using BlockingItem = std::expected<T, Lagged>;
// Reading end of a blocking subscription; Disconnected once the topic closed.
template <class T>
using BlockingSubscription = Receiver<BlockingItem<T>>;

namespace detail {

// Runs a handler on the runtime for each item of one subscription. A
// publication wakes it; at most one drain runs at a time. It ends, releasing
// the subscription, when the handler says so or after the end mark.
template <class T>
class TopicPump : public std::enable_shared_from_this<TopicPump<T>> {
 public:
  using Handler = std::function<bool(TopicItem<T>)>;

  TopicPump(Runtime& runtime, TopicReceiver<T> receiver, Handler handler)
      : runtime_(runtime), receiver_(std::move(receiver)), handler_(std::move(handler)) {}

  void start() {
    // The waker keeps the pump alive while it is subscribed; ending the
    // subscription removes the waker and with it that reference.
    receiver_->set_waker([self = this->shared_from_this()] { self->wake(); });
    wake();  // for anything published between subscribing and setting the waker
  }

 private:
  void wake() {
    if (scheduled_.exchange(true)) return;
    runtime_.spawn([self = this->shared_from_this()] { self->drain(); });
  }

  void drain() {
    std::lock_guard lock(mutex_);
    // Cleared before reading: a publication from here on schedules another drain.
    scheduled_.store(false);
    if (!receiver_) return;
    for (;;) {
      TopicItem<T> item = receiver_->try_recv();
      if (std::holds_alternative<TopicEmpty>(item)) return;
      bool closed = std::holds_alternative<TopicClosed>(item);
      bool go_on = handler_(std::move(item));
      if (closed || !go_on) {
        receiver_.reset();
        handler_ = nullptr;
        return;
      }
    }
  }

  Runtime& runtime_;
  std::mutex mutex_;
  std::optional<TopicReceiver<T>> receiver_;
  Handler handler_;
  std::atomic<bool> scheduled_{false};
};

}  // namespace detail

// Runs `handler` on `runtime` for every item of `receiver` in order: messages,
// lag reports and finally the end mark. Returning false ends the subscription.
template <class T>
void spawn_subscriber(Runtime& runtime, TopicReceiver<T> receiver,
                      std::function<bool(TopicItem<T>)> handler) {
  auto pump =
      std::make_shared<detail::TopicPump<T>>(runtime, std::move(receiver), std::move(handler));
  pump->start();
}

// Subscribes to the named topic and runs `handler` on the global runtime for
// every item; the subscription exists when this returns.
template <class T>
std::expected<void, Error> subscribe_async(std::string name,
                                           std::function<bool(TopicItem<T>)> handler) {
  auto topic = get_or_create_topic<T>(std::move(name));
  if (!topic) return std::unexpected(topic.error());
  spawn_subscriber<T>(global_runtime(), topic->subscribe(), std::move(handler));
  return {};
}

// Moves a topic's items into an unbounded channel for an ordinary thread. The
// subscription exists when this returns. The bridge ends at the topic's end
// mark, or when it has an item to deliver and finds the reader gone.
template <class T>
BlockingSubscription<T> bridge_to_channel(Runtime& runtime, TopicReceiver<T> receiver) {
  auto [sender, rx] = unbounded_channel<BlockingItem<T>>();
  spawn_subscriber<T>(runtime, std::move(receiver),
                      [tx = std::move(sender)](TopicItem<T> item) -> bool {
                        if (auto* message = std::get_if<T>(&item)) {
                          return tx.send(std::move(*message)).has_value();
                        }
                        if (auto* lag = std::get_if<Lagged>(&item)) {
                          return tx.send(std::unexpected(*lag)).has_value();
                        }
                        return false;  // the end mark: dropping tx ends the channel
                      });
  return std::move(rx);
}

template <class T>
std::expected<BlockingSubscription<T>, Error> subscribe_blocking(std::string name) {
  auto topic = get_or_create_topic<T>(std::move(name));
  if (!topic) return std::unexpected(topic.error());
  return bridge_to_channel<T>(global_runtime(), topic->subscribe());
}

}  // namespace async_world

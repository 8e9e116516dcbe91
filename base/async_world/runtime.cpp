/*
 * Implements the worker pool and timer thread of Runtime, which all share one mutex. `spawn`
 * appends to a FIFO queue. `spawn_after` files a task in a map ordered by due time. The timer
 * thread moves due tasks into the queue. Workers take tasks one at a time and run them outside the
 * lock.
 */
#include "base/async_world/runtime.h"

#include <system_error>

namespace async_world {
namespace {

// Set only on worker threads, so `on_worker_thread` is false on the timer thread and on any
// outside thread.
thread_local const Runtime* t_current_runtime = nullptr;

}  // namespace

Runtime::Runtime(std::size_t workers, std::string name) {
  if (workers == 0) workers = 1;
  try {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      std::string thread_name = name + "-" + std::to_string(i);
      workers_.emplace_back([this, thread_name] {
        panic_support::set_thread_name(thread_name);
        t_current_runtime = this;
        worker_loop();
      });
    }
    timer_ = std::thread([this, timer_name = name + "-timer"] {
      panic_support::set_thread_name(timer_name);
      timer_loop();
    });
  } catch (const std::system_error&) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread terminates the program, so the threads already started are stopped and joined
    // first.
    shut_down();
    throw;
  }
}

Runtime::~Runtime() {
  shut_down();
}

void Runtime::shut_down() {
  {
    // `stopping_` is set under the mutex so that neither loop can miss it between checking its
    // predicate and waiting.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  timer_wake_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (timer_.joinable()) timer_.join();
}

void Runtime::spawn(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Runtime::spawn_after(Clock::duration delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(Clock::now() + delay, std::move(task));
  }
  timer_wake_.notify_one();
}

bool Runtime::on_worker_thread() const {
  return t_current_runtime == this;
}

void Runtime::worker_loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Workers leave only once the queue is empty, so tasks queued before the shutdown still run.
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The hook has reported a panic by the time it reaches here; the worker lives on.
    panic_support::run_catching_panics(task);
  }
}

void Runtime::timer_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Timers not yet due when stopping is seen never reach the queue.
    if (stopping_) return;
    if (timers_.empty()) {
      timer_wake_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (first->first > Clock::now()) {
      // A new timer notifies `timer_wake_`, so a due time earlier than the one being waited for is
      // noticed at once.
      timer_wake_.wait_until(lock, first->first);
      continue;
    }
    // `timers_` is a multimap keyed by due time, so `begin` is the earliest task, and tasks due at
    // the same time keep their insertion order.
    queue_.push_back(std::move(first->second));
    timers_.erase(first);
    wake_.notify_one();
  }
}

Runtime& global_runtime() {
  // The runtime is created with `new` and never deleted, so workers outlive static destruction; 0
  // from hardware_concurrency becomes one worker.
  static Runtime* runtime = [] {
    unsigned n = std::thread::hardware_concurrency();
    try {
      return new Runtime(n == 0 ? 1 : n, "async-world");
    } catch (const std::system_error& e) {
      panic_support::panic("the global runtime of async_world cannot be initialised: " +
                           std::string(e.what()));
    }
  }();
  return *runtime;
}

}  // namespace async_world

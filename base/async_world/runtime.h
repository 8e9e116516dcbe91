#pragma once
// A small task runtime: a fixed pool of worker threads that run queued tasks in
// order of submission, plus a timer that queues a task once its time has come.
// Tasks are short pieces of work; one that waits only occupies its worker.
// A panic inside a task ends that task only: the worker goes on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/panic/panic.h"

namespace async_world {

class Runtime {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // Starts `workers` threads (at least one) named `name` + "-" + index.
  // Throws std::system_error when a thread cannot be started.
  Runtime(std::size_t workers, std::string name);
  // Finishes the tasks already queued, then joins the workers. The process-wide
  // runtime is never destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task; it runs on one of the workers.
  void spawn(Task task);
  // Queues a task after `delay` has passed.
  void spawn_after(Clock::duration delay, Task task);

  // Queues a callable and gives a future of its result; an exception or a panic
  // of the callable reaches whoever waits on the future.
  template <class F>
  auto spawn_with_result(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    spawn([task] { (*task)(); });
    return future;
  }

  // Waits on the calling thread for a result of this runtime. Waiting from one
  // of the runtime's own workers could wait for itself, so that panics.
  template <class R>
  R block_on(std::future<R> future) {
    if (on_worker_thread()) {
      panic_support::panic("cannot block on an async_world runtime from one of its own workers");
    }
    return future.get();
  }

  std::size_t worker_count() const { return workers_.size(); }
  // True on a worker thread of this runtime.
  bool on_worker_thread() const;

 private:
  void worker_loop();
  void shut_down();
  void timer_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::multimap<Clock::time_point, Task> timers_;
  std::condition_variable timer_wake_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_;
};

// The process-wide runtime, created on first use with one worker per logical
// processor and never shut down; a failure to create it panics.
Runtime& global_runtime();

}  // namespace async_world

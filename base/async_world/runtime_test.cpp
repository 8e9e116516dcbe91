/*
 * Tests Runtime: the size and sharing of the global runtime, results through futures, survival of
 * panicking tasks, the panic when a worker blocks on its own runtime, timer order, and the
 * draining of the queue on destruction.
 */
#include "base/async_world/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include "base/test_support/panic_catcher.h"

namespace async_world {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, GlobalRuntimeHasOneWorkerPerProcessorAndIsShared) {
  unsigned n = std::thread::hardware_concurrency();
  EXPECT_EQ(global_runtime().worker_count(), n == 0 ? 1u : n);
  EXPECT_EQ(&global_runtime(), &global_runtime());
  // The test thread is not a worker of the global runtime.
  EXPECT_FALSE(global_runtime().on_worker_thread());
}

TEST(Runtime, TasksRunAndGiveResults) {
  Runtime rt(2, "rt-test");
  auto f = rt.spawn_with_result([] { return 6 * 7; });
  EXPECT_EQ(rt.block_on(std::move(f)), 42);
  std::latch both(2);
  rt.spawn([&] { both.count_down(); });
  rt.spawn([&] { both.count_down(); });
  // The latch returns only after both tasks have run.
  both.wait();
}

TEST(Runtime, APanickingTaskEndsOnlyItselfAndReachesTheWaiter) {
  test_support::PanicCatcher panics;
  Runtime rt(1, "rt-test");
  rt.spawn([] { panic_support::panic("task failed"); });
  auto f = rt.spawn_with_result([]() -> int { panic_support::panic("result failed"); });
  // The panic inside the packaged task is stored in its future and thrown here by `block_on`.
  EXPECT_THROW(rt.block_on(std::move(f)), panic_support::PanicException);
  // The single worker survived both panics.
  EXPECT_EQ(rt.block_on(rt.spawn_with_result([] { return 1; })), 1);
}

TEST(Runtime, BlockingOnItsOwnWorkerPanics) {
  test_support::PanicCatcher panics;
  Runtime rt(1, "rt-test");
  auto outer =
      rt.spawn_with_result([&] { return rt.block_on(rt.spawn_with_result([] { return 1; })); });
  try {
    rt.block_on(std::move(outer));
    FAIL() << "expected a panic";
  } catch (const panic_support::PanicException& e) {
    EXPECT_NE(e.info.message.find("own workers"), std::string::npos);
  }
}

TEST(Runtime, TimersFireInDueOrder) {
  Runtime rt(1, "rt-test");
  std::mutex m;
  std::vector<int> order;
  std::latch done(3);
  auto record = [&](int n) {
    return [&, n] {
      {
        std::lock_guard lock(m);
        order.push_back(n);
      }
      done.count_down();
    };
  };
  // The tasks are queued in the order 3, 2, 1, but they must run in due order: 1 at once, then 2
  // after 20ms, then 3 after 40ms.
  rt.spawn_after(40ms, record(3));
  rt.spawn_after(20ms, record(2));
  rt.spawn(record(1));
  done.wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Runtime, DestructionFinishesQueuedTasks) {
  std::atomic<int> ran{0};
  {
    Runtime rt(1, "rt-test");
    // All 50 tasks are only queued when the destructor starts, and it must run every one of them
    // before the workers are joined.
    for (int i = 0; i < 50; ++i) rt.spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace async_world

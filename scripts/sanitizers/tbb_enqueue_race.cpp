// The proof behind the oneTBB entry of tsan.supp: tasks that share nothing
// but an atomic counter, and still a ThreadSanitizer report in oneTBB's
// small-object pool.
//   g++ -std=c++20 -fsanitize=thread -O1 -g tbb_enqueue_race.cpp -ltbb && ./a.out
// reports "data race" in new_object / delete_object (_small_object_pool.h);
// with TSAN_OPTIONS=suppressions=tsan.supp it runs clean.
#include <tbb/task_arena.h>

#include <atomic>
#include <thread>

int main() {
  std::atomic<int> done{0};
  tbb::task_arena arena(3, 0);
  arena.initialize();
  for (int i = 0; i < 2000; ++i) arena.enqueue([&done] { done.fetch_add(1); });
  while (done.load() < 2000) std::this_thread::yield();
}

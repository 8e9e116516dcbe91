// The proof behind the future/exception_ptr entry of tsan.supp: a task throws
// on one thread, another catches the exception through the future and reads
// it, the task's state (holding the exception) goes last on the first thread.
// The exception's count lives in the uninstrumented libstdc++.so.
//   g++ -std=c++20 -fsanitize=thread -O1 -g exception_ptr_race.cpp && ./a.out
// reports "data race" in ~runtime_error under _Result<int>::_M_destroy; with
// TSAN_OPTIONS=suppressions=tsan.supp it runs clean.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

int main() {
  int found = 0;
  for (int i = 0; i < 50; ++i) {
    auto task = std::make_shared<std::packaged_task<int()>>(
        []() -> int { throw std::runtime_error(std::string(100, 'x')); });
    auto result = task->get_future();
    std::thread worker([task = std::move(task)]() mutable {
      (*task)();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      task.reset();
    });
    try {
      result.get();
    } catch (const std::runtime_error& e) {
      found += std::string(e.what()).size() == 100;
    }
    worker.join();
  }
  return found == 50 ? 0 : 1;
}

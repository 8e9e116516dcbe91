#pragma once
// The process's data-parallel pool: the model's dense column chunks, its
// attention slots and heads, and the parallel block build run on it.
//
// It is oneTBB's work-stealing pool, one worker per processor. The caller
// takes part in the work and waits only for pieces that have started; a piece
// not yet started on a worker that the system has preempted (the editor may
// have the core) is taken by whichever thread is free, so a step never waits
// at a barrier for a thread that is not running. A panic inside a piece ends
// the other pieces early and reaches the caller.

#include <cstddef>
#include <functional>

namespace cpu_model::pool {

using RangeBody = std::function<void(std::size_t begin, std::size_t end)>;

// Runs body over [0, n), cut by recursive halving into pieces of at most
// `grain` indices (at least one), on the pool's threads and the calling
// thread; returns when every piece is done. Each index is handled by exactly
// one piece, which runs whole on one thread.
void parallel_for(std::size_t n, std::size_t grain, const RangeBody& body);

// How many threads the pool runs pieces on, the caller included.
std::size_t thread_count();

// Limits the pool to `threads` (at least 1) for the life of the returned
// guard; benchmarks and tools measure with fewer threads this way.
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t threads);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  void* control_;
};

}  // namespace cpu_model::pool

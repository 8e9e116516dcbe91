#pragma once
// The process's data-parallel pool: the model's dense column chunks, its
// attention slots and heads, and the parallel block build run on it.
//
// It runs on oneTBB's worker threads, one per processor. Pieces are claimed
// one at a time from a shared counter by the caller and by helpers, so a piece
// is only ever held by a thread that is running it: one that the system has
// preempted (the editor may have the core) holds back nothing, and the caller
// waits only for pieces that have started, never at a barrier for a thread
// that is not running. Helpers stay on the lookout for the next call for a
// moment (about a millisecond and a half) before they give their thread back,
// so the back-to-back calls of a forward pass and of a search do not pay for
// waking sleeping threads. A panic inside a piece stops the pieces not yet
// begun and reaches the caller.

#include <cstddef>
#include <functional>

namespace pool {

using RangeBody = std::function<void(std::size_t begin, std::size_t end)>;

// Runs body over [0, n), cut into pieces of `grain` consecutive indices (at
// least one; the last piece may be shorter), on the pool's threads and the
// calling thread; returns when every piece is done. Each index is handled by
// exactly one piece, which runs whole on one thread. May be called from
// inside a piece.
void parallel_for(std::size_t n, std::size_t grain, const RangeBody& body);

// Runs fn on one of the pool's threads once one is free, and returns at
// once; for work that may as well happen while the caller goes on (fn must not
// throw). With a limit of one thread there is no other thread: fn is not run,
// and false returned.
bool run_aside(std::function<void()> fn);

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

}  // namespace pool

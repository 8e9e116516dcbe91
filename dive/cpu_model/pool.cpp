#include "dive/cpu_model/pool.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>

namespace cpu_model::pool {

void parallel_for(std::size_t n, std::size_t grain, const RangeBody& body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (n <= grain) {
    // One piece: no hand-off to a worker for work the caller does anyway.
    body(0, n);
    return;
  }
  // The simple partitioner halves down to the grain: pieces stay small, so a
  // preempted worker holds back at most one of them.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, grain),
      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); },
      tbb::simple_partitioner());
}

std::size_t thread_count() {
  return static_cast<std::size_t>(std::max(1, static_cast<int>(tbb::global_control::active_value(
                                                  tbb::global_control::max_allowed_parallelism))));
}

ThreadLimit::ThreadLimit(std::size_t threads)
    : control_(new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                       std::max<std::size_t>(threads, 1))) {}

ThreadLimit::~ThreadLimit() {
  delete static_cast<tbb::global_control*>(control_);
}

}  // namespace cpu_model::pool

#pragma once
// The query scheduler: every transformer evaluation for completions passes
// through it on the thread "cpu-thread". It collects work requests from the
// CPU channel, drops those their producers no longer want, orders the rest by
// search depth and recency, cuts a batch that one forward pass can take, runs
// the CPU worker on it and hands each served request its results.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "dive/cpu_model/metrics.h"
#include "dive/cpu_model/user_thread/clock.h"
#include "dive/cpu_model/user_thread/work_request.h"

namespace cpu_model::user_thread {

inline constexpr const char* kQueueGaugeName = "cpu_queue_size";
inline constexpr const char* kQueueGaugeHelp = "The queue size waiting for cpu processing";

class QueryScheduler {
 public:
  // max_batch: most work items in one CPU call, at least 1 (the model's max_batches).
  QueryScheduler(CpuReceiver receiver, CpuWorkerFn cpu, std::shared_ptr<metrics::IntGauge> gauge,
                 std::size_t max_batch, Clock& clock = monotonic_clock());

  // One cycle: receive, give up unwanted requests, order, cut a batch, call
  // the CPU worker, answer the requests it served. Waits on the channel only
  // when nothing is pending. Returns false, having done nothing, when nothing
  // is pending and every sender is gone.
  bool run_cycle();

  // Requests waiting between cycles.
  std::size_t pending_count() const { return pending_.size(); }

 private:
  struct WorkItem {
    std::size_t request;
    std::size_t input;
    std::int64_t neg_depth;
    Instant created;
  };

  void receive();
  void abandon_unwanted();
  std::vector<WorkItem> ordered_items() const;
  std::vector<WorkItem> cut_batch(const std::vector<WorkItem>& items) const;
  void settle_and_fulfil(const std::vector<WorkItem>& batch, std::vector<CpuWorkOutput> outputs);
  void publish_queue_size();

  CpuReceiver receiver_;
  std::vector<CpuRequest> pending_;
  CpuWorkerFn cpu_;
  std::shared_ptr<metrics::IntGauge> gauge_;
  std::size_t max_batch_;
  Clock& clock_;
};

// The gauge "cpu_queue_size", registered in `registry`. A refused
// registration is logged and the gauge is used unregistered.
std::shared_ptr<metrics::IntGauge> create_queue_gauge(metrics::Registry& registry);

// Cycles forever; when the channel has no sender left and nothing is pending,
// the thread stops with a panic carrying "RecvError".
[[noreturn]] void query_scheduler_loop(QueryScheduler& scheduler);

// The body of "cpu-thread": creates and registers the gauge in the default
// registry, then runs the loop.
[[noreturn]] void query_scheduler_thread(CpuReceiver receiver, CpuWorkerFn cpu,
                                         std::size_t max_batch);

// Starts the thread "cpu-thread" running query_scheduler_thread.
std::thread start_cpu_thread(CpuReceiver receiver, CpuWorkerFn cpu, std::size_t max_batch);

}  // namespace cpu_model::user_thread

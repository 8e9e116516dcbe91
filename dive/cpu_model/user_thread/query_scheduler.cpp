/*
 * Queues CPU work requests arriving on a channel and turns them, one cycle at a time, into calls
 * of a CPU function. Each run_cycle waits only when nothing is pending, drains the channel, drops
 * requests no longer wanted, orders every input by depth and age, cuts one batch, calls the
 * function and hands the outputs back through each request's callback. pending_ is the only state
 * kept across cycles, and the gauge is set to its size after each change. A failed call drops
 * every request with an input in the batch.
 */
#include "dive/cpu_model/user_thread/query_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "base/log/log.h"
#include "base/panic/panic.h"

namespace cpu_model::user_thread {
namespace {

constexpr const char* kTarget = "cpu_model::user_thread::query_scheduler";
constexpr const char* kThreadTarget = "cpu_model::user_thread::cpu_loop";

}  // namespace

QueryScheduler::QueryScheduler(CpuReceiver receiver, CpuWorkerFn cpu,
                               std::shared_ptr<metrics::IntGauge> gauge, std::size_t max_batch,
                               Clock& clock)
    : receiver_(std::move(receiver)),
      cpu_(std::move(cpu)),
      gauge_(std::move(gauge)),
      max_batch_(max_batch),
      clock_(clock) {
  // With 0, cut_batch would take no items, and no request could ever be served.
  if (max_batch_ == 0) panic_support::panic("a batch must hold at least one item");
  // When no gauge is given, an unregistered one is made, so publish_queue_size always has one to
  // set.
  if (!gauge_) gauge_ = std::make_shared<metrics::IntGauge>(kQueueGaugeName, kQueueGaugeHelp);
}

// Never blocks; it stops at the first empty try_recv.
void QueryScheduler::receive() {
  for (;;) {
    auto next = receiver_.try_recv();
    if (!next) return;  // empty, or every sender is gone
    pending_.push_back(std::move(*next));
  }
}

void QueryScheduler::abandon_unwanted() {
  std::vector<CpuRequest> kept;
  kept.reserve(pending_.size());
  for (auto& request : pending_) {
    // A request without inputs could never be served; it goes like an unwanted one.
    bool wanted = !request.inputs.empty() && (!request.still_wanted || request.still_wanted());
    if (wanted) kept.push_back(std::move(request));
  }
  // The given-up requests go here, their callbacks uncalled.
  pending_ = std::move(kept);
}

// Example: request B at depth 1 with two inputs and request A at depth 2 with one input give the
// order B input 1, B input 0, A input 0. The lower depth comes first, and because equal keys are
// sorted stably and then reversed, the higher input comes first.
std::vector<QueryScheduler::WorkItem> QueryScheduler::ordered_items() const {
  std::vector<WorkItem> items;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const auto& request = pending_[i];
    for (std::size_t j = 0; j < request.inputs.size(); ++j) {
      items.push_back({i, j, -static_cast<std::int64_t>(request.depth), request.created});
    }
  }
  // Ascending (-depth, created), stably, then reversed: smaller depth first,
  // then the newest request, then the later request and the higher input.
  std::stable_sort(items.begin(), items.end(), [](const WorkItem& a, const WorkItem& b) {
    return std::tie(a.neg_depth, a.created) < std::tie(b.neg_depth, b.created);
  });
  std::reverse(items.begin(), items.end());
  return items;
}

std::vector<QueryScheduler::WorkItem> QueryScheduler::cut_batch(
    const std::vector<WorkItem>& items) const {
  // Example: with max_batch 4, if the second of the first four items has three tokens, the batch
  // is that item alone, and the one-token item before it waits. A long item beyond the first four
  // is not looked at.
  std::size_t take = std::min(max_batch_, items.size());
  // One forward pass takes several one-token inputs or a single longer one.
  for (std::size_t p = 0; p < take; ++p) {
    if (pending_[items[p].request].inputs[items[p].input].tokens.size() > 1) return {items[p]};
  }
  return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(take)};
}

void QueryScheduler::publish_queue_size() {
  gauge_->set(static_cast<std::int64_t>(pending_.size()));
}

bool QueryScheduler::run_cycle() {
  if (pending_.empty()) {
    // Blocks only when nothing is pending, so queued work is never held up waiting for new
    // requests; an empty result ends the cycle with false.
    auto first = receiver_.recv();
    if (!first) return false;
    pending_.push_back(std::move(*first));
  }
  receive();

  abandon_unwanted();
  publish_queue_size();
  // Every request was dropped; returning true lets the loop go on waiting.
  if (pending_.empty()) return true;

  std::vector<WorkItem> batch = cut_batch(ordered_items());

  std::vector<const CpuWorkItem*> inputs;
  inputs.reserve(batch.size());
  // These pointers stay valid because pending_ is not changed until the call returns.
  for (const auto& item : batch) inputs.push_back(&pending_[item.request].inputs[item.input]);

  Instant call_start = clock_.now();
  CpuCallResult outcome = cpu_(std::move(inputs));
  auto took = clock_.now() - call_start;

  if (!outcome) {
    CV_ERROR(kTarget, "Error running query: {}", outcome.error().debug());
    // Every request with an item in the failed batch goes, its callback
    // uncalled (its drop action, if any, runs now); the others stay in order.
    std::vector<bool> in_batch(pending_.size(), false);
    // Marks requests by their index in pending_, the same indices the batch items hold.
    for (const auto& item : batch) in_batch[item.request] = true;
    std::vector<CpuRequest> kept;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!in_batch[i]) kept.push_back(std::move(pending_[i]));
    }
    pending_ = std::move(kept);
    publish_queue_size();
    return true;
  }

  CV_TRACE(kTarget, "Work took {} ms ({} inputs)", whole_ms(took), batch.size());
  settle_and_fulfil(batch, std::move(*outcome));
  return true;
}

void QueryScheduler::settle_and_fulfil(const std::vector<WorkItem>& batch,
                                       std::vector<CpuWorkOutput> outputs) {
  if (outputs.size() != batch.size()) {
    panic_support::panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                                     outputs.size(), batch.size()));
  }
  if (logging::level_enabled(logging::Level::Trace)) {
    std::set<std::size_t> served;
    for (const auto& item : batch) served.insert(item.request);
    CV_TRACE(kTarget, "Served {}", served.size());
  }

  // One slot for each input of every pending request; only served inputs get a value.
  std::vector<WorkOutputs> results(pending_.size());
  for (std::size_t i = 0; i < pending_.size(); ++i) results[i].resize(pending_[i].inputs.size());
  for (std::size_t p = 0; p < batch.size(); ++p) {
    results[batch[p].request][batch[p].input] = std::move(outputs[p]);
  }

  std::vector<std::pair<CpuRequest, WorkOutputs>> fulfilled;
  std::vector<CpuRequest> stayed;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    bool any = std::any_of(results[i].begin(), results[i].end(),
                           [](const auto& slot) { return slot.has_value(); });
    // A request with any served input is fulfilled and leaves the queue with its other slots
    // empty; those inputs are not queued again.
    if (any) {
      fulfilled.emplace_back(std::move(pending_[i]), std::move(results[i]));
    } else {
      stayed.push_back(std::move(pending_[i]));
    }
  }
  pending_ = std::move(stayed);
  // The gauge counts what still waits, so it reads 0 once the queue is empty.
  publish_queue_size();

  // Callbacks run only after pending_ has been rebuilt; any requests they send come in through the
  // channel on a later cycle.
  Instant fulfil_start = clock_.now();
  for (auto& [request, result] : fulfilled) {
    if (request.on_done) request.on_done(std::move(result));
    CpuRequest done = std::move(request);  // released here, before the next callback
  }
  CV_TRACE(kTarget, "Fulfill took {} ms", whole_ms(clock_.now() - fulfil_start));
}

std::shared_ptr<metrics::IntGauge> create_queue_gauge(metrics::Registry& registry) {
  auto gauge = std::make_shared<metrics::IntGauge>(kQueueGaugeName, kQueueGaugeHelp);
  // A failed registration is only logged; the gauge is still returned and used.
  if (auto registered = registry.register_gauge(gauge); !registered) {
    CV_ERROR(kThreadTarget, "Error registering cpu_buffer_size gauge {}",
             registered.error().debug());
  }
  return gauge;
}

void query_scheduler_loop(QueryScheduler& scheduler) {
  for (;;) {
    // run_cycle returns false only when its blocking receive fails with nothing pending, and the
    // thread then ends with a panic.
    if (!scheduler.run_cycle()) panic_support::panic("RecvError");
  }
}

void query_scheduler_thread(CpuReceiver receiver, CpuWorkerFn cpu, std::size_t max_batch) {
  QueryScheduler scheduler(std::move(receiver), std::move(cpu),
                           create_queue_gauge(metrics::default_registry()), max_batch);
  query_scheduler_loop(scheduler);
}

std::thread start_cpu_thread(CpuReceiver receiver, CpuWorkerFn cpu, std::size_t max_batch) {
  struct Parts {
    CpuReceiver receiver;
    CpuWorkerFn cpu;
  };
  // The receiver and the worker go into one shared Parts, so the thread's lambda captures a single
  // pointer and the thread moves them out once.
  auto parts = std::make_shared<Parts>(Parts{std::move(receiver), std::move(cpu)});
  return panic_support::start_named_thread("cpu-thread", [parts, max_batch] {
    query_scheduler_thread(std::move(parts->receiver), std::move(parts->cpu), max_batch);
  });
}

}  // namespace cpu_model::user_thread

/*
 * Runs the search's threads around an in-memory model and records every tree the user thread
 * delivers. The constructor starts three things: the query scheduler loop on "cpu-thread", the
 * context forwarder, and the user thread's driver tasks. Their inform sink stores trees, or counts
 * refusals, under `mutex_` and wakes `received_`. Tests push editor states and ticks into the
 * driver's message channel, then block in the `wait_` methods on that condition variable.
 * `tree_depth` and `best_path` inspect the delivered trees.
 */
#include "dive/cpu_model/user_thread/testing/engine_harness.h"

#include <algorithm>

#include "base/panic/panic.h"
#include "dive/cpu_model/user_thread/cpu_context_evaluator.h"
#include "dive/cpu_model/user_thread/cpu_loop.h"
#include "dive/cpu_model/user_thread/query_scheduler.h"

namespace cpu_model::user_thread {

// A leaf has depth 0, so a root whose only child has one child of its own gives 2.
std::size_t tree_depth(const TokenTree& tree) {
  std::size_t depth = 0;
  for (const auto& [token, child] : tree.children) depth = std::max(depth, 1 + tree_depth(child));
  return depth;
}

std::vector<TokenId> best_path(const TokenTree& tree) {
  std::vector<TokenId> path;
  const TokenTree* node = &tree;
  while (!node->children.empty()) {
    const TokenTree* best = nullptr;
    TokenId best_token = 0;
    for (const auto& [token, child] : node->children) {
      // Lower nll wins, and equal nll goes to the lower token id; this makes the path independent
      // of the unordered map's iteration order.
      if (!best || child.nll < best->nll || (child.nll == best->nll && token < best_token)) {
        best = &child;
        best_token = token;
      }
    }
    path.push_back(best_token);
    node = best;
  }
  // Ends at the first leaf; a childless root gives an empty path.
  return path;
}

EngineHarness::EngineHarness(CpuModel model, EngineHarnessOptions options)
    : options_(std::move(options)) {
  // Read before `model` is moved into the worker below.
  HParams hparams = model.hparams;
  std::size_t max_batch = model.hparams.max_batches;
  auto [cpu_tx, cpu_rx] = cpu_channel();
  auto [context_tx, context_rx] = context_channel();

  // "cpu-thread": cycles until nothing is pending and every sender is gone.
  auto worker = std::make_shared<CpuWorker>(CpuLoopState::for_model(std::move(model)));
  auto on_call = options_.on_cpu_call;
  // The worker is held by shared pointer so it lives as long as this function does; `on_call` sees
  // each batch before the worker evaluates it.
  CpuWorkerFn cpu = [worker, on_call](std::vector<const CpuWorkItem*> items) {
    if (on_call) on_call(items);
    return (*worker)(std::move(items));
  };
  auto scheduler =
      std::make_shared<QueryScheduler>(std::move(cpu_rx), std::move(cpu), nullptr, max_batch);
  cpu_thread_ = panic_support::start_named_thread("cpu-thread", [scheduler] {
    while (scheduler->run_cycle()) {
    }
  });
  // `cpu_tx` is copied, not moved, because the user thread's config takes it below.
  forwarder_thread_ = start_context_forwarder(std::move(context_rx), cpu_tx, hparams);

  bool refuse = options_.refuse_trees;
  auto seen = options_.on_inform;
  // Runs on the delivering thread and captures `this`. Notifying after the lock is dropped lets
  // waiters take the mutex at once. A refused tree is counted, not stored, and the error return
  // makes `user_query_step` mark the user thread closed.
  InformSink sink = [this, refuse, seen](Tagged<Inform> inform) -> std::expected<void, Error> {
    if (seen) seen(inform);
    {
      std::lock_guard lock(mutex_);
      if (refuse) {
        ++refused_;
      } else {
        informs_.push_back(std::move(inform));
      }
    }
    received_.notify_all();
    if (refuse) return std::unexpected(Error(ErrorKind::SendError));
    return {};
  };
  UserThreadConfig config{
      .cpu_requests = std::move(cpu_tx),
      .context_requests = std::move(context_tx),
      .inform_sink = std::move(sink),
      .languages = std::make_shared<const std::vector<std::string>>(options_.languages),
      .context_length = options_.context_length,
      .beam_count = options_.beam_count,
      .max_generated = options_.max_generated,
  };
  // Dereferences `options_.clock`, so the option must not be null.
  record_ = UserThread::create(std::move(config), *options_.clock);
  // Ticks come from the test unless a period is given; a period longer than
  // any test then keeps the timer quiet.
  tasks_ =
      start_user_thread_tasks(record_, options_.tick_period.value_or(std::chrono::hours(24 * 365)));
}

EngineHarness::~EngineHarness() {
  // The timer ends with the signal; the driver once its channel has no
  // sender left. Then the record goes, and with it the user thread's senders:
  // the evaluator ends, then the scheduler.
  tasks_->shutdown->complete();
  tasks_->timer.join();
  // The fold thread is moved out first so it can be joined after `tasks_` is destroyed; joining it
  // while `tasks_` still holds the message sender would wait forever.
  std::thread fold = std::move(tasks_->fold);
  tasks_.reset();
  fold.join();
  record_.reset();
  forwarder_thread_.join();
  cpu_thread_.join();
}

void EngineHarness::send(EditorState state, std::int64_t sender_time_offset) {
  // A failed send means the driver's receiver is gone, which the harness treats as fatal.
  if (!tasks_->messages.send(Tagged<EditorState>{std::move(state), Tag{sender_time_offset}})) {
    panic_support::panic("the user thread's driver has ended");
  }
}

void EngineHarness::tick() {
  if (!tasks_->messages.send(Tick{})) panic_support::panic("the user thread's driver has ended");
}

std::vector<Tagged<Inform>> EngineHarness::informs() const {
  std::lock_guard lock(mutex_);
  return informs_;
}

std::size_t EngineHarness::inform_count() const {
  std::lock_guard lock(mutex_);
  return informs_.size();
}

// `pred` runs with `mutex_` held, so it must not call `informs()` or `inform_count()`, which lock
// the same non-recursive mutex.
std::optional<Tagged<Inform>> EngineHarness::wait_for(
    std::function<bool(const Tagged<Inform>&)> pred, std::size_t after,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t seen = after;
  std::optional<Tagged<Inform>> found;
  received_.wait_for(lock, timeout, [&] {
    // `seen` persists across wakeups, so each tree is tested once; the first match after index
    // `after` is copied out.
    for (; seen < informs_.size(); ++seen) {
      if (pred(informs_[seen])) {
        found = informs_[seen];
        return true;
      }
    }
    return false;
  });
  // Empty when the time-out passes without a match.
  return found;
}

bool EngineHarness::wait_refused(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return received_.wait_for(lock, timeout, [&] { return refused_ >= n; });
}

// Does not touch `mutex_`; it waits on the driver's shutdown signal only.
bool EngineHarness::wait_driver_end(std::chrono::milliseconds timeout) {
  return tasks_->shutdown->wait_until(std::chrono::steady_clock::now() + timeout);
}

std::optional<Tagged<Inform>> EngineHarness::wait_for_end(std::size_t after,
                                                          std::chrono::milliseconds timeout) {
  // With `max_generated` 16, this returns the first tree after `after` whose `tree_depth` is at
  // least 16.
  std::size_t depth = options_.max_generated;
  return wait_for([depth](const Tagged<Inform>& i) { return tree_depth(i.content.tree) >= depth; },
                  after, timeout);
}

}  // namespace cpu_model::user_thread

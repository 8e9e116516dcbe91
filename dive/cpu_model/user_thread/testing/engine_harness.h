#pragma once
// The threads of the search subsystem on a model built in memory, fed with
// editor states as the completion client would send them: "cpu-thread" (the
// query scheduler and the CPU worker), "orvel-forwarder" (the context
// evaluator) and the user thread's driver, wired as the engine bridge wires
// them. The trees the engine sends back are collected for inspection. For
// tests and benchmarks: no network, no local server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dive/cpu_model/model.h"
#include "dive/cpu_model/user_thread/clock.h"
#include "dive/cpu_model/user_thread/driver.h"
#include "dive/cpu_model/user_thread/user_thread.h"

namespace cpu_model::user_thread {

struct EngineHarnessOptions {
  std::uint64_t context_length = 200;
  std::uint64_t beam_count = 3;
  std::uint64_t max_generated = 16;
  // The model's language names; none gives every file the fallback id.
  std::vector<std::string> languages;
  // The user thread's clock (the idle reset reads it); ticks come from
  // tick() unless a period is given.
  Clock* clock = &monotonic_clock();
  std::optional<std::chrono::steady_clock::duration> tick_period;
  // Sees every batch the CPU worker evaluates, before it does.
  std::function<void(const std::vector<const CpuWorkItem*>&)> on_cpu_call;
  // Sees every tree as it is delivered, on the thread that delivers it.
  std::function<void(const Tagged<Inform>&)> on_inform;
  // When set, the delivery of trees fails (the client has gone).
  bool refuse_trees = false;
};

class EngineHarness {
 public:
  EngineHarness(CpuModel model, EngineHarnessOptions options = {});
  // Shuts the driver down and waits for every thread to end.
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // A query as the completion client sends it.
  void send(EditorState state, std::int64_t sender_time_offset = 0);
  void tick();

  // Only a fault reaches this limit: a search of the planted model under a
  // sanitizer on a loaded two-core machine took 35 s.
  static constexpr std::chrono::milliseconds kWaitLimit = std::chrono::minutes(2);

  // Every tree received so far, in order.
  std::vector<Tagged<Inform>> informs() const;
  std::size_t inform_count() const;
  // Waits until a tree after the first `after` ones satisfies `pred`; the
  // tree, or none after the time-out.
  std::optional<Tagged<Inform>> wait_for(std::function<bool(const Tagged<Inform>&)> pred,
                                         std::size_t after = 0,
                                         std::chrono::milliseconds timeout = kWaitLimit);
  // Waits for the last tree of a search: the one that reaches
  // max_generated tokens deep.
  std::optional<Tagged<Inform>> wait_for_end(std::size_t after = 0,
                                             std::chrono::milliseconds timeout = kWaitLimit);

  // Waits until `n` deliveries have been refused (with refuse_trees).
  bool wait_refused(std::size_t n, std::chrono::milliseconds timeout = kWaitLimit);
  // Waits until the driver has ended (the link was shut down).
  bool wait_driver_end(std::chrono::milliseconds timeout = kWaitLimit);

  const std::shared_ptr<UserThread>& record() const { return record_; }
  // Whether the driver has ended (the link was shut down).
  bool driver_ended() const { return tasks_->shutdown->completed(); }
  const EngineHarnessOptions& options() const { return options_; }

 private:
  EngineHarnessOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable received_;
  std::vector<Tagged<Inform>> informs_;
  std::size_t refused_ = 0;
  std::shared_ptr<UserThread> record_;
  std::thread cpu_thread_;
  std::thread forwarder_thread_;
  std::optional<UserThreadTasks> tasks_;
};

// How many tokens deep the tree reaches.
std::size_t tree_depth(const TokenTree& tree);

// The path from the root that takes the child with the lowest nll at every
// level; ties go to the lower token id.
std::vector<TokenId> best_path(const TokenTree& tree);

}  // namespace cpu_model::user_thread

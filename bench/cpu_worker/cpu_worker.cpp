// The CPU worker with three concurrent queries against the sum of the
// single-call costs measured in the same run: one call of three one-token
// items must cost less than three calls of one. Measured on the worker
// directly and through the scheduler on "cpu-thread" with three producers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "base/panic/panic.h"
#include "base/pool/pool.h"
#include "dive/cpu_model/testing/test_support.h"
#include "dive/cpu_model/user_thread/cpu_loop.h"
#include "dive/cpu_model/user_thread/query_scheduler.h"
#include "tools/model_writer/model_writer.h"

namespace {

using namespace cpu_model;
using namespace cpu_model::user_thread;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueries = 3;
constexpr std::size_t kContext = 64;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Each query's evaluated context: kContext tokens in chunks of 16.
std::vector<std::vector<ContextPiece>> evaluate_contexts(CpuWorker& worker) {
  std::vector<std::vector<ContextPiece>> contexts(kQueries);
  for (std::size_t q = 0; q < kQueries; ++q) {
    for (std::size_t at = 0; at < kContext; at += 16) {
      std::vector<TokenId> chunk;
      for (std::size_t i = 0; i < 16; ++i) chunk.push_back(static_cast<TokenId>(100 * q + at + i));
      CpuWorkItem item{contexts[q], chunk, nullptr, 0};
      auto out = worker({&item});
      if (!out) std::abort();
      contexts[q] = std::move(out->at(0).context);
    }
  }
  return contexts;
}

// Mean seconds per call of `fn` over at least `min_seconds` (after a warm-up call).
template <class Fn>
double per_call(Fn&& fn, double min_seconds = 1.0) {
  fn();
  int calls = 0;
  auto t0 = Clock::now();
  do {
    fn();
    ++calls;
  } while (seconds_since(t0) < min_seconds);
  return seconds_since(t0) / calls;
}

void direct(CpuWorker& worker, const std::vector<std::vector<ContextPiece>>& contexts) {
  // Each item advances its query by the same token every call, so every call
  // reuses the query's slot and evaluates one new position.
  std::vector<CpuWorkItem> items;
  for (std::size_t q = 0; q < kQueries; ++q) {
    items.push_back(CpuWorkItem{contexts[q], {static_cast<TokenId>(7 + q)}, nullptr, 0});
  }
  double single_sum = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    single_sum += per_call([&] {
      auto out = worker({&items[q]});
      benchmark::DoNotOptimize(out);
    });
  }
  double three = per_call([&] {
    auto out = worker({&items[0], &items[1], &items[2]});
    benchmark::DoNotOptimize(out);
  });
  std::printf("  %-58s %8.2f ms\n", "floor: sum of three single-item calls", single_sum * 1e3);
  std::printf("  %-58s %8.2f ms  ratio %.2f of the floor\n", "one call of three items", three * 1e3,
              three / single_sum);
}

// `producers` threads, each sending one one-token request at a time and
// waiting for its answer, for `steps` steps each. Returns seconds per step of
// one producer's query (wall time / steps).
double through_scheduler(CpuSender& tx, const std::vector<std::vector<ContextPiece>>& contexts,
                         std::size_t producers, int steps) {
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t q = 0; q < producers; ++q) {
    threads.emplace_back([&, q] {
      for (int s = 0; s < steps; ++s) {
        std::promise<void> answered;
        CpuRequest r;
        r.inputs.push_back(CpuWorkItem{contexts[q], {static_cast<TokenId>(7 + q)}, nullptr, 0});
        r.created = Clock::now();
        r.depth = static_cast<std::uint64_t>(s);
        r.still_wanted = [] { return true; };
        r.on_done = OnDone([&](WorkOutputs) { answered.set_value(); });
        if (!tx.send(std::move(r))) std::abort();
        answered.get_future().wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  return seconds_since(t0) / steps;
}

void run(const model_writer::Architecture& arch, std::size_t threads) {
  pool::ThreadLimit limit(threads);
  std::printf("threads: %zu\n", pool::thread_count());
  auto model = testing::seeded_model(arch, 1);
  CpuWorker worker(CpuLoopState::for_model(std::move(model)));
  auto contexts = evaluate_contexts(worker);
  direct(worker, contexts);

  auto [tx, rx] = cpu_channel();
  auto cpu = start_cpu_thread(std::move(rx), std::move(worker), 3);
  const int steps = 60;
  (void)through_scheduler(tx, contexts, 1, 5);  // warm-up
  double one = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    one += through_scheduler(tx, {contexts[q]}, 1, steps);
  }
  double three = through_scheduler(tx, contexts, kQueries, steps);
  std::printf("  %-58s %8.2f ms\n", "floor: scheduler, one query at a time, sum of three steps",
              one * 1e3);
  std::printf("  %-58s %8.2f ms  ratio %.2f of the floor\n",
              "scheduler, three concurrent queries, one step each", three * 1e3, three / one);
  // Without a sender the thread stops (with a panic that is expected here).
  panic_support::set_panic_hook([](const panic_support::PanicInfo&) {});
  { auto gone = std::move(tx); }
  cpu.join();
  panic_support::set_panic_hook(nullptr);
}

}  // namespace

int main() {
  auto arch = model_writer::architecture_of(orvel_protocol::ModelSize::XSmall);
  std::printf("model: %llu blocks, width %llu, vocabulary %llu; context %zu tokens per query\n",
              static_cast<unsigned long long>(arch.n_layers),
              static_cast<unsigned long long>(arch.width),
              static_cast<unsigned long long>(arch.vocab), kContext);
  run(arch, std::max(1u, std::thread::hardware_concurrency()));
  run(arch, 1);
  return 0;
}

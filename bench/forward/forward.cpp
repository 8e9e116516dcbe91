// Speed of the forward pass against floors measured in the same run
// (bench/floors): a one-token step against the time to read the model's
// weights once at the machine's read bandwidth, a 16-token chunk against its
// multiply-adds at the machine's fused multiply-add peak. All threads of the
// pool unless stated; medians of repeated steps.

#include "dive/cpu_model/forward.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/pool/pool.h"
#include "bench/floors/floors.h"
#include "bench/model_caches/model_caches.h"
#include "dive/cpu_model/testing/test_support.h"
#include "tools/model_writer/model_writer.h"

namespace {

using cpu_model::CpuModel;
using cpu_model::ModelInput;
using Clock = std::chrono::steady_clock;
using bench_floors::line;
using bench_model_caches::cut_caches;
using bench_model_caches::prefill;

// Bytes a one-token step must read: every dense weight matrix and bias once,
// the token table once more as the output layer.
double weight_bytes(const CpuModel& m) {
  double bytes = 0;
  auto dense = [&](const cpu_model::BatchedDense& l) {
    bytes += 2.0 * static_cast<double>(l.c.weights->len() + l.c.bias->len());
  };
  for (const auto& b : m.blocks) {
    dense(b.c_attn);
    dense(b.attn_c_proj);
    dense(b.c_fc);
    dense(b.mlp_c_proj);
  }
  dense(m.logits_layer);
  return bytes;
}

struct Timing {
  double median;
  double best;
};

Timing time_calls(int reps, const std::function<void()>& before,
                  const std::function<void()>& call) {
  std::vector<double> t;
  for (int r = 0; r < reps + 3; ++r) {
    before();
    auto t0 = Clock::now();
    call();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r >= 3) t.push_back(s);
  }
  return {bench_floors::median(t), *std::min_element(t.begin(), t.end())};
}

std::vector<ModelInput> one_token_batch(std::size_t inputs, std::size_t past) {
  std::vector<ModelInput> batch;
  for (std::size_t k = 0; k < inputs; ++k) {
    std::vector<std::uint32_t> p(past);
    for (std::size_t i = 0; i < past; ++i) p[i] = i * 37 % 50000;
    batch.push_back({{static_cast<std::uint32_t>(100 + k)}, static_cast<std::int32_t>(k), p});
  }
  return batch;
}

void bench_size(const char* name, orvel_protocol::ModelSize size, double bandwidth, double fma_peak,
                double fma_peak_1, unsigned threads) {
  CpuModel m = cpu_model::testing::seeded_model(model_writer::architecture_of(size), 1);
  const double bytes = weight_bytes(m);
  const double floor_s = bytes / bandwidth;
  char figure[128];
  std::snprintf(figure, sizeof figure, "%s: weights read per one-token step", name);
  line(figure, bytes / 1e6, "MB");
  std::snprintf(figure, sizeof figure, "%s: floor, weights / read bandwidth", name);
  line(figure, floor_s * 1e3, "ms");

  for (std::size_t cached : {std::size_t{0}, std::size_t{200}}) {
    if (cached > 0) prefill(m, cached);
    for (std::size_t inputs : {std::size_t{1}, std::size_t{3}}) {
      auto timing = time_calls(
          40, [&] { cut_caches(m, cached); },
          [&] {
            if (!cpu_model::evaluate_next_token_logits(m, one_token_batch(inputs, cached))) {
              std::abort();
            }
          });
      std::snprintf(figure, sizeof figure, "%s: one-token step, %zu input%s, %zu cached, %u thr",
                    name, inputs, inputs == 1 ? "" : "s", cached, threads);
      line(figure, timing.median * 1e3, "ms", timing.median / floor_s, "weight-read floor", 1.5,
           "<=");
    }
  }

  // A 16-token chunk on an empty slot: its multiply-adds are the blocks' dense
  // products for 16 rows, the attention over 1..16 positions and one row of
  // the output layer (only the last token's scores are asked for).
  const double d = static_cast<double>(m.d_model), layers = static_cast<double>(m.blocks.size());
  const double v = static_cast<double>(m.vocab_size());
  const double fmas = 16 * layers * 12 * d * d + 136 * 2 * d * layers + v * d;
  const double compute_floor = fmas / fma_peak;
  std::vector<std::uint32_t> chunk;
  for (std::uint32_t i = 0; i < 16; ++i) chunk.push_back(i * 991 % 50000);
  auto timing = time_calls(
      10, [&] { cut_caches(m, 0); },
      [&] {
        if (!cpu_model::evaluate_next_token_logits(m, {ModelInput{chunk, 0, {}}})) std::abort();
      });
  // The same multiply-adds, but no layer faster than reading its weights:
  // with many threads the one-row output layer (the whole token table) is
  // bound by the read, not by the arithmetic.
  const double blocks_floor =
      std::max(16 * layers * 12 * d * d / fma_peak, (bytes - 2 * v * d) / bandwidth);
  const double read_bound_floor = blocks_floor + 136 * 2 * d * layers / fma_peak +
                                  std::max(v * d / fma_peak, 2 * v * d / bandwidth);
  std::snprintf(figure, sizeof figure, "%s: floor, 16-token chunk multiply-adds / FMA peak", name);
  line(figure, compute_floor * 1e3, "ms");
  std::snprintf(figure, sizeof figure, "%s: floor, same, no layer faster than its weight read",
                name);
  line(figure, read_bound_floor * 1e3, "ms");
  std::snprintf(figure, sizeof figure, "%s: 16-token chunk, next-token scores, %u thr", name,
                threads);
  line(figure, timing.median * 1e3, "ms", timing.median / compute_floor, "FMA floor", 2.0, "<=");
  line("  the same against the read-bound floor", timing.median * 1e3, "ms",
       timing.median / read_bound_floor, "read-bound floor");
  {
    // The same on one thread, against one core's peak: the arithmetic
    // without the pool.
    pool::ThreadLimit one(1);
    auto single = time_calls(
        5, [&] { cut_caches(m, 0); },
        [&] {
          if (!cpu_model::evaluate_next_token_logits(m, {ModelInput{chunk, 0, {}}})) std::abort();
        });
    const double floor_1 = fmas / fma_peak_1;
    std::snprintf(figure, sizeof figure, "%s: 16-token chunk, next-token scores, 1 thr", name);
    line(figure, single.median * 1e3, "ms", single.median / floor_1, "1-thread FMA floor", 2.0,
         "<=");
  }
  auto all_rows = time_calls(
      10, [&] { cut_caches(m, 0); },
      [&] {
        if (!cpu_model::evaluate_model(m, {ModelInput{chunk, 0, {}}})) std::abort();
      });
  std::snprintf(figure, sizeof figure, "%s: 16-token chunk, scores of all 16 rows, %u thr", name,
                threads);
  line(figure, all_rows.median * 1e3, "ms", all_rows.median / timing.median,
       "next-token-only chunk");

  // The editor busy on one core: the step degrades by about that core's
  // share, not by a stalled barrier.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  auto contended = time_calls(
      20, [&] { cut_caches(m, 0); },
      [&] {
        if (!cpu_model::evaluate_next_token_logits(m, one_token_batch(1, 0))) std::abort();
      });
  stop = true;
  busy.join();
  std::snprintf(figure, sizeof figure, "%s: one-token step, 1 input, one core busy elsewhere",
                name);
  line(figure, contended.median * 1e3, "ms", contended.median / floor_s, "weight-read floor");
}

}  // namespace

int main() {
  const unsigned threads = static_cast<unsigned>(pool::thread_count());
  std::printf("pool threads: %u (the calling thread included)\n", threads);
  const double bandwidth = bench_floors::read_bandwidth(threads, std::size_t{1} << 30);
  line("floor: read bandwidth, pool threads", bandwidth / 1e9, "GB/s");
  const double peak = bench_floors::fma_peak(threads);
  line("floor: FMA peak, pool threads", peak / 1e9, "Glane/s");
  const double peak_1 = bench_floors::fma_peak(1);
  line("floor: FMA peak, 1 thread", peak_1 / 1e9, "Glane/s");
  bench_size("XSmall", orvel_protocol::ModelSize::XSmall, bandwidth, peak, peak_1, threads);
  bench_size("Small", orvel_protocol::ModelSize::Small, bandwidth, peak, peak_1, threads);
  return 0;
}

// Kernel speed against floors measured in the same run (bench/floors): the one-row fp16
// product against the machine's read bandwidth over the same bytes, the
// 16-row product against the fused multiply-add peak. One line per figure.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "bench/floors/floors.h"
#include "dive/aligned/aligned_vec.h"
#include "dive/matmul/fp16.h"
#include "dive/matmul/matmul.h"

namespace {

using aligned::AlignedVec;
using aligned::f16;
using Clock = std::chrono::steady_clock;
using bench_floors::best_of;
using bench_floors::fma_lanes_per_second;
using bench_floors::line;
using bench_floors::random_values;
using bench_floors::read_range;
using bench_floors::timed_parallel;

// Reads every byte of `count` buffers from `first` on, as a plain read.
void plain_read(const std::vector<AlignedVec<f16>>& copies, std::size_t first, std::size_t count) {
  // The buffer index wraps modulo the number of copies: with 4 copies, first = 5 and count = 4
  // read copies 1, 2, 3 and 0.
  for (std::size_t c = 0; c < count; ++c) {
    const auto& buf = copies[(first + c) % copies.size()];
    read_range(buf.data(), buf.len() * sizeof(f16));
  }
}

// Copies of one matrix that together exceed the caches, so each call reads
// its weights from memory, as the model's layers do.
std::vector<AlignedVec<f16>> cold_copies(std::size_t n_out, std::size_t n_in) {
  // Two bytes per fp16 weight.
  const std::size_t bytes = n_out * n_in * 2;
  // At least 4 copies, otherwise enough copies to total 768 MiB: 768x768 is 1,179,648 bytes and
  // gives 682 copies, while 50257x768 is 77,194,752 bytes and gives 10.
  const std::size_t count = std::max<std::size_t>(4, (std::size_t{768} << 20) / bytes);
  // Every copy is built from the same values with seed 7, so the copies differ only in where they
  // sit in memory.
  auto values = random_values(n_out * n_in, 7);
  std::vector<AlignedVec<f16>> copies;
  for (std::size_t c = 0; c < count; ++c) copies.push_back(AlignedVec<f16>::from_slice(values));
  return copies;
}

}  // namespace

int main() {
  // std::thread::hardware_concurrency may return 0, so the count is raised to at least 1.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::printf("threads: 1 unless stated; machine threads: %u\n", threads);

  // Floor: fused multiply-add peak.
  fma_lanes_per_second(1 << 20);
  double peak = 0;
  // The shorter call above is a warm-up whose result is dropped, and the peak is the largest of
  // five longer runs.
  for (int r = 0; r < 5; ++r) peak = std::max(peak, fma_lanes_per_second(20'000'000));
  line("floor: FMA peak, 1 thread", peak / 1e9, "Glane/s");

  struct Size {
    const char* name;
    std::size_t n_out, n_in;
  };
  const Size sizes[] = {{"768x768", 768, 768},
                        {"3072x768", 3072, 768},
                        {"768x3072", 768, 3072},
                        {"50257x768", 50257, 768}};

  for (const auto& s : sizes) {
    auto copies = cold_copies(s.n_out, s.n_in);
    const double bytes = static_cast<double>(s.n_out * s.n_in * 2);
    // x and y are sized for 16 rows, so the same buffers serve the one-row products and the 16-row
    // product below.
    auto x = AlignedVec<f16>::from_vec(random_values(16 * s.n_in, 3));
    auto b = AlignedVec<f16>::from_vec(random_values(s.n_out, 5));
    auto y = AlignedVec<f16>::zeroed(16 * s.n_out);
    // Each timed call walks through every copy, and dividing by rounds turns that into the time
    // for one matrix.
    const std::size_t rounds = copies.size();
    std::size_t at = 0;
    // The start index advances on each timed call, so consecutive calls begin at different copies.
    double read_s = best_of(5, [&] { plain_read(copies, at++, rounds); }) / rounds;
    std::size_t k = 0;
    double mm_s = best_of(5,
                          [&] {
                            for (std::size_t c = 0; c < rounds; ++c) {
                              // k persists across timed calls, so each product takes the next copy
                              // in turn.
                              const auto& w = copies[(k++) % copies.size()];
                              matmul::matmul_f16(s.n_in, s.n_out, 1, s.n_out, w.data(), b.data(),
                                                 x.data(), nullptr, y.data(), false);
                            }
                          }) /
                  rounds;
    char name[96];
    std::snprintf(name, sizeof name, "floor: read bandwidth over %s weights, 1 thread", s.name);
    line(name, bytes / read_s / 1e9, "GB/s");
    std::snprintf(name, sizeof name, "one-row fp16 product %s, 1 thread", s.name);
    // The ratio is read time over product time: a read of 10 ms against a product of 12.5 ms gives
    // 0.8.
    line(name, bytes / mm_s / 1e9, "GB/s", read_s / mm_s, "read bandwidth", 0.7);

    // The same, hot: one copy that stays in the caches.
    const auto& w0 = copies[0];
    // The cached read and the cached product both use copy 0, so their ratio compares the same
    // bytes.
    double hot_read = best_of(20, [&] { plain_read(copies, 0, 1); });
    double hot_mm = best_of(20, [&] {
      matmul::matmul_f16(s.n_in, s.n_out, 1, s.n_out, w0.data(), b.data(), x.data(), nullptr,
                         y.data(), false);
    });
    std::snprintf(name, sizeof name, "one-row fp16 product %s, cached, 1 thread", s.name);
    line(name, bytes / hot_mm / 1e9, "GB/s", hot_read / hot_mm, "cached read");

    // 16 rows: compute-bound; weights hot.
    double mm16 = best_of(10, [&] {
      matmul::matmul_f16(s.n_in, s.n_out, 16, s.n_out, w0.data(), b.data(), x.data(), nullptr,
                         y.data(), false);
    });
    // Multiply-add lanes per call are 16 x n_out x n_in: for 3072x768 that is 37,748,736 lanes, or
    // about 18.9 Glane/s at 2 ms.
    double lanes = 16.0 * static_cast<double>(s.n_out * s.n_in) / mm16;
    std::snprintf(name, sizeof name, "16-row fp16 product %s, 1 thread", s.name);
    line(name, lanes / 1e9, "Glane/s", lanes / peak, "FMA peak", 0.5);

    if (s.n_out == 50257) {
      // All threads: disjoint chunks of output rows, as the dense layer splits them.
      auto chunk = [&](unsigned t, std::size_t copy, std::size_t batch) {
        // The rows per thread are rounded up to a multiple of 8: 50257 rows over 16 threads gives
        // 3148 rows each, and the last thread gets the remaining 3037.
        std::size_t per = (s.n_out / threads + 7) / 8 * 8;
        std::size_t first = t * per;
        // Rounding up can leave later threads no rows when there are many threads, and those
        // threads do nothing.
        if (first >= s.n_out) return;
        std::size_t rows = std::min(per, s.n_out - first);
        const auto& w = copies[copy % copies.size()];
        // w, b and y are offset by the first row, while x is shared because every chunk multiplies
        // the same inputs.
        matmul::matmul_f16(s.n_in, s.n_out, batch, rows, w.data() + first * s.n_in,
                           b.data() + first, x.data(), nullptr, y.data() + first, false);
      };
      // The minima start at 1e30 so that the first round replaces them.
      double par_read = 1e30, par_mm = 1e30, par16 = 1e30, par_peak = 0;
      for (int r = 0; r < 5; ++r) {
        par_read = std::min(par_read, timed_parallel(threads, [&](unsigned t) {
                              const auto& buf = copies[(r + 3) % copies.size()];
                              // Each thread's share is rounded down to a multiple of 64 values:
                              // 38,597,376 values over 16 threads gives 2,412,288 values each.
                              std::size_t per = buf.len() / threads / 64 * 64;
                              read_range(buf.data() + t * per, per * sizeof(f16));
                            }));
        // The cold product uses copy r+7 while the read above uses copy r+3, so the two take
        // different copies in the same round.
        par_mm = std::min(par_mm, timed_parallel(threads, [&](unsigned t) { chunk(t, r + 7, 1); }));
        par16 = std::min(par16, timed_parallel(threads, [&](unsigned t) { chunk(t, 0, 16); }));
        std::atomic<double> sum{0};
        timed_parallel(threads, [&](unsigned) {
          double v = fma_lanes_per_second(5'000'000);
          double old = sum.load();
          // On failure, compare_exchange_weak reloads old with the current sum, so the loop
          // retries until this thread's rate is added to the latest total.
          while (!sum.compare_exchange_weak(old, old + v)) {
          }
        });
        // The parallel peak is the largest summed rate over the five rounds.
        par_peak = std::max(par_peak, sum.load());
      }
      std::snprintf(name, sizeof name, "floor: FMA peak, %u threads", threads);
      line(name, par_peak / 1e9, "Glane/s");
      std::snprintf(name, sizeof name, "floor: read bandwidth over %s, %u threads", s.name,
                    threads);
      line(name, bytes / par_read / 1e9, "GB/s");
      std::snprintf(name, sizeof name, "one-row fp16 product %s, %u threads", s.name, threads);
      line(name, bytes / par_mm / 1e9, "GB/s", par_read / par_mm, "read bandwidth", 0.7);
      std::snprintf(name, sizeof name, "16-row fp16 product %s, %u threads", s.name, threads);
      double lanes_par = 16.0 * static_cast<double>(s.n_out * s.n_in) / par16;
      line(name, lanes_par / 1e9, "Glane/s", lanes_par / par_peak, "FMA peak", 0.5);
    }
  }

  // Every batch size at one layer shape, against the FMA peak.
  {
    const std::size_t n_out = 3072, n_in = 768;
    auto w = AlignedVec<f16>::from_vec(random_values(n_out * n_in, 9));
    auto x = AlignedVec<f16>::from_vec(random_values(16 * n_in, 3));
    auto y = AlignedVec<f16>::zeroed(16 * n_out);
    // Every batch size here is at most 16, so x and y, which are sized for 16 rows, hold each
    // batch.
    for (std::size_t batch : {2, 3, 4, 8, 12}) {
      double t = best_of(10, [&] {
        matmul::matmul_f16(n_in, n_out, batch, n_out, w.data(), nullptr, x.data(), nullptr,
                           y.data(), false);
      });
      // For batch 4 a call performs 4 x 3072 x 768 = 9,437,184 lanes.
      double lanes = static_cast<double>(batch * n_out * n_in) / t;
      char name[96];
      std::snprintf(name, sizeof name, "%zu-row fp16 product 3072x768, 1 thread", batch);
      line(name, lanes / 1e9, "Glane/s", lanes / peak, "FMA peak", 0.5);
    }
  }
  return 0;
}

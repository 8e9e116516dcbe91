/*
 * Measures the floors that benchmarks compare against, and holds the timing statistics they share.
 * fma_peak warms up once, then runs fma_lanes_per_second on every thread at once through
 * timed_parallel and keeps the best summed rate. That function times twelve independent
 * multiply-add chains held in registers, 256 or 512 bits wide. read_buffer fills an aligned fp16
 * buffer in parallel, and pool_read_pass splits it into equal pieces that read_range streams
 * through with 256-bit loads. line prints each figure in fixed-width columns.
 */
#include "bench/floors/floors.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/pool/pool.h"
#include "dive/matmul/fp16.h"

namespace bench_floors {

using Clock = std::chrono::steady_clock;

double best_of(int reps, const std::function<void()>& fn) {
  // Starts high so the first run always replaces it; with reps <= 0 the result is 1e30.
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // values must be non-empty; the copy is sorted, so the caller's order is kept.
  return values[values.size() / 2];
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto n = static_cast<double>(values.size());
  const auto rank = static_cast<std::size_t>(std::ceil(q * n));
  // For ten values and q = 0.9, rank is 9 and index 8, the ninth smallest. The clamp maps q = 0 to
  // the smallest value and q > 1 to the largest.
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

Spread spread(const std::vector<double>& values) {
  return {median(values), quantile(values, 0.9)};
}

double timed_parallel(unsigned n, const std::function<void(unsigned)>& fn) {
  // The calling thread is the extra participant, so the clock starts just before the workers are
  // released and thread creation is not timed.
  std::barrier start(n + 1);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  auto t0 = Clock::now();
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

namespace {

double fma_lanes_256(std::uint64_t iters) {
  // Twelve chains with no dependence between them keep enough multiply-adds in flight to hide each
  // one's latency.
  __m256 a0 = _mm256_set1_ps(0.f), a1 = _mm256_set1_ps(1.f), a2 = _mm256_set1_ps(2.f),
         a3 = _mm256_set1_ps(3.f), a4 = _mm256_set1_ps(4.f), a5 = _mm256_set1_ps(5.f),
         a6 = _mm256_set1_ps(6.f), a7 = _mm256_set1_ps(7.f), a8 = _mm256_set1_ps(8.f),
         a9 = _mm256_set1_ps(9.f), a10 = _mm256_set1_ps(10.f), a11 = _mm256_set1_ps(11.f);
  // Each step multiplies by slightly less than one and adds a tiny constant, so the values stay
  // finite over any number of iterations.
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  auto t0 = Clock::now();
  for (std::uint64_t n = 0; n < iters; ++n) {
    a0 = _mm256_fmadd_ps(a0, m, c);
    a1 = _mm256_fmadd_ps(a1, m, c);
    a2 = _mm256_fmadd_ps(a2, m, c);
    a3 = _mm256_fmadd_ps(a3, m, c);
    a4 = _mm256_fmadd_ps(a4, m, c);
    a5 = _mm256_fmadd_ps(a5, m, c);
    a6 = _mm256_fmadd_ps(a6, m, c);
    a7 = _mm256_fmadd_ps(a7, m, c);
    a8 = _mm256_fmadd_ps(a8, m, c);
    a9 = _mm256_fmadd_ps(a9, m, c);
    a10 = _mm256_fmadd_ps(a10, m, c);
    a11 = _mm256_fmadd_ps(a11, m, c);
    // The empty asm marks every accumulator as read and changed, so the compiler cannot fold the
    // chains or drop the loop.
    asm volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5));
    asm volatile("" : "+x"(a6), "+x"(a7), "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Lanes are iterations × 12 chains × 8 floats; 1e6 iterations in 0.01 s give 9.6e9 lanes per
  // second.
  return static_cast<double>(iters) * 12 * 8 / s;
}

// The same chains sixteen lanes wide.
__attribute__((target("avx512f"))) double fma_lanes_512(std::uint64_t iters) {
  __m512 a0 = _mm512_set1_ps(0.f), a1 = _mm512_set1_ps(1.f), a2 = _mm512_set1_ps(2.f),
         a3 = _mm512_set1_ps(3.f), a4 = _mm512_set1_ps(4.f), a5 = _mm512_set1_ps(5.f),
         a6 = _mm512_set1_ps(6.f), a7 = _mm512_set1_ps(7.f), a8 = _mm512_set1_ps(8.f),
         a9 = _mm512_set1_ps(9.f), a10 = _mm512_set1_ps(10.f), a11 = _mm512_set1_ps(11.f);
  const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  auto t0 = Clock::now();
  for (std::uint64_t n = 0; n < iters; ++n) {
    a0 = _mm512_fmadd_ps(a0, m, c);
    a1 = _mm512_fmadd_ps(a1, m, c);
    a2 = _mm512_fmadd_ps(a2, m, c);
    a3 = _mm512_fmadd_ps(a3, m, c);
    a4 = _mm512_fmadd_ps(a4, m, c);
    a5 = _mm512_fmadd_ps(a5, m, c);
    a6 = _mm512_fmadd_ps(a6, m, c);
    a7 = _mm512_fmadd_ps(a7, m, c);
    a8 = _mm512_fmadd_ps(a8, m, c);
    a9 = _mm512_fmadd_ps(a9, m, c);
    a10 = _mm512_fmadd_ps(a10, m, c);
    a11 = _mm512_fmadd_ps(a11, m, c);
    asm volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5));
    asm volatile("" : "+v"(a6), "+v"(a7), "+v"(a8), "+v"(a9), "+v"(a10), "+v"(a11));
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Sixteen floats per 512-bit register.
  return static_cast<double>(iters) * 12 * 16 / s;
}

}  // namespace

double fma_lanes_per_second(std::uint64_t iters, bool wide) {
  const double narrow = fma_lanes_256(iters);
  // The kernels take 512-bit tiles where the processor has them, so the
  // peak is the better of the two widths there.
  if (!wide || !__builtin_cpu_supports("avx512f")) return narrow;
  return std::max(narrow, fma_lanes_512(iters));
}

double fma_peak(unsigned threads, bool wide) {
  // An unmeasured warm-up run; its result is discarded.
  fma_lanes_per_second(1 << 20, wide);
  double best = 0;
  for (int r = 0; r < 5; ++r) {
    std::atomic<double> sum{0};
    timed_parallel(threads, [&](unsigned) {
      // The per-thread iteration count is cut when many threads run, which keeps each round short.
      double v = fma_lanes_per_second(threads == 1 ? 20'000'000 : 5'000'000, wide);
      double old = sum.load();
      // Retries until this thread's rate has been added on top of the latest sum.
      while (!sum.compare_exchange_weak(old, old + v)) {
      }
    });
    best = std::max(best, sum.load());
  }
  return best;
}

void read_range(const f16* data, std::size_t bytes) {
  const auto* p = reinterpret_cast<const __m256i*>(data);
  // A tail shorter than 32 bytes is not read.
  std::size_t n = bytes / 32;
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  // Four accumulators give four independent load streams. The aligned loads need data to start on
  // a 32-byte boundary.
  for (; i + 4 <= n; i += 4) {
    a0 = _mm256_xor_si256(a0, _mm256_load_si256(p + i));
    a1 = _mm256_xor_si256(a1, _mm256_load_si256(p + i + 1));
    a2 = _mm256_xor_si256(a2, _mm256_load_si256(p + i + 2));
    a3 = _mm256_xor_si256(a3, _mm256_load_si256(p + i + 3));
  }
  for (; i < n; ++i) a0 = _mm256_xor_si256(a0, _mm256_load_si256(p + i));
  __m256i all = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
  // Keeps the XOR result, and with it every load, from being optimized away.
  benchmark::DoNotOptimize(all);
}

AlignedVec<f16> read_buffer(std::size_t bytes) {
  auto buf = AlignedVec<f16>::zeroed(bytes / sizeof(f16));
  f16* p = buf.data();
  pool::parallel_for(buf.len(), std::size_t{1} << 20, [p](std::size_t begin, std::size_t end) {
    // The low ten bits follow the index, and the fixed high bits keep every word non-zero.
    for (std::size_t i = begin; i < end; ++i) p[i] = static_cast<f16>(0x3c00u | (i & 0x3ffu));
  });
  return buf;
}

double pool_read_pass(const AlignedVec<f16>& buf) {
  // Whole 256-bit loads in every piece, and an equal size for all pieces but
  // the last.
  const std::size_t bytes = buf.len() * sizeof(f16);
  const std::size_t piece_bytes =
      std::min<std::size_t>(std::size_t{4} << 20, bytes / (16 * pool::thread_count()));
  // Rounded down to whole 64-byte blocks with at least one, then converted to element counts: 64
  // bytes is 32 fp16 values.
  const std::size_t piece = std::max<std::size_t>(piece_bytes / 64 * 64, 64) / sizeof(f16);
  // Elements past the last multiple of 32 are left unread, so every piece holds whole 256-bit
  // loads.
  const std::size_t n = buf.len() / 32 * 32;
  const f16* data = buf.data();
  auto t0 = Clock::now();
  pool::parallel_for(n, piece, [data](std::size_t begin, std::size_t end) {
    read_range(data + begin, (end - begin) * sizeof(f16));
  });
  // The rate counts only the n elements actually read.
  return static_cast<double>(n * sizeof(f16)) /
         std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<f16> random_values(std::size_t n, std::uint64_t seed) {
  std::vector<f16> v(n);
  for (auto& h : v) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // seed >> 40 keeps 24 bits, so the int32 value is from 0 to 2^24 − 1. Scaled by 1e-8, this
    // gives values from 0 to about 0.168.
    h = matmul::float_to_fp16(static_cast<float>(static_cast<std::int32_t>(seed >> 40)) * 1e-8f);
  }
  return v;
}

void line(const char* figure, double value, const char* unit, double ratio, const char* floor,
          double goal, const char* goal_form) {
  // A negative ratio means the figure has no floor. A negative goal means the line has a floor but
  // no goal.
  if (ratio < 0) {
    std::printf("%-62s %10.2f %s\n", figure, value, unit);
  } else if (goal < 0) {
    std::printf("%-62s %10.2f %-8s ratio %.2f of %s\n", figure, value, unit, ratio, floor);
  } else {
    std::printf("%-62s %10.2f %-8s ratio %.2f of %s (goal %s %g)\n", figure, value, unit, ratio,
                floor, goal_form, goal);
  }
  // Flushing after each line lets every figure appear as soon as it is measured.
  std::fflush(stdout);
}

}  // namespace bench_floors

// Kernel speed against floors measured in the same run: the one-row fp16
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

#include "dive/aligned/aligned_vec.h"
#include "dive/matmul/fp16.h"
#include "dive/matmul/matmul.h"

namespace {

using aligned::AlignedVec;
using aligned::f16;
using Clock = std::chrono::steady_clock;

// Best wall time of `reps` runs of fn, in seconds.
double best_of(int reps, const std::function<void()>& fn) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Runs fn(thread index) on n threads at once and returns the wall time.
double timed_parallel(unsigned n, const std::function<void(unsigned)>& fn) {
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

// Lane fused multiply-adds per second on one core: twelve independent
// chains held in registers (the empty asm keeps them there and alive).
double fma_lanes_per_second(std::uint64_t iters) {
  __m256 a0 = _mm256_set1_ps(0.f), a1 = _mm256_set1_ps(1.f), a2 = _mm256_set1_ps(2.f),
         a3 = _mm256_set1_ps(3.f), a4 = _mm256_set1_ps(4.f), a5 = _mm256_set1_ps(5.f),
         a6 = _mm256_set1_ps(6.f), a7 = _mm256_set1_ps(7.f), a8 = _mm256_set1_ps(8.f),
         a9 = _mm256_set1_ps(9.f), a10 = _mm256_set1_ps(10.f), a11 = _mm256_set1_ps(11.f);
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
    asm volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5));
    asm volatile("" : "+x"(a6), "+x"(a7), "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(iters) * 12 * 8 / s;
}

// Reads every byte of [p, p + bytes) once with 256-bit loads.
void read_range(const f16* data, std::size_t bytes) {
  const auto* p = reinterpret_cast<const __m256i*>(data);
  std::size_t n = bytes / 32;
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 = _mm256_xor_si256(a0, _mm256_load_si256(p + i));
    a1 = _mm256_xor_si256(a1, _mm256_load_si256(p + i + 1));
    a2 = _mm256_xor_si256(a2, _mm256_load_si256(p + i + 2));
    a3 = _mm256_xor_si256(a3, _mm256_load_si256(p + i + 3));
  }
  for (; i < n; ++i) a0 = _mm256_xor_si256(a0, _mm256_load_si256(p + i));
  __m256i all = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
  benchmark::DoNotOptimize(all);
}

// Reads every byte of `count` buffers from `first` on, as a plain read.
void plain_read(const std::vector<AlignedVec<f16>>& copies, std::size_t first, std::size_t count) {
  for (std::size_t c = 0; c < count; ++c) {
    const auto& buf = copies[(first + c) % copies.size()];
    read_range(buf.data(), buf.len() * sizeof(f16));
  }
}

std::vector<f16> random_values(std::size_t n, std::uint64_t seed) {
  std::vector<f16> v(n);
  for (auto& h : v) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    h = matmul::float_to_fp16(static_cast<float>(static_cast<std::int32_t>(seed >> 40)) * 1e-8f);
  }
  return v;
}

// Copies of one matrix that together exceed the caches, so each call reads
// its weights from memory, as the model's layers do.
std::vector<AlignedVec<f16>> cold_copies(std::size_t n_out, std::size_t n_in) {
  const std::size_t bytes = n_out * n_in * 2;
  const std::size_t count = std::max<std::size_t>(4, (std::size_t{768} << 20) / bytes);
  auto values = random_values(n_out * n_in, 7);
  std::vector<AlignedVec<f16>> copies;
  for (std::size_t c = 0; c < count; ++c) copies.push_back(AlignedVec<f16>::from_slice(values));
  return copies;
}

void line(const char* figure, double value, const char* unit, double ratio = -1,
          const char* floor = "", double goal = -1) {
  if (ratio < 0) {
    std::printf("%-58s %10.2f %s\n", figure, value, unit);
  } else if (goal < 0) {
    std::printf("%-58s %10.2f %-8s ratio %.2f of %s\n", figure, value, unit, ratio, floor);
  } else {
    std::printf("%-58s %10.2f %-8s ratio %.2f of %s (goal >= %.1f)\n", figure, value, unit, ratio,
                floor, goal);
  }
}

}  // namespace

int main() {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::printf("threads: 1 unless stated; machine threads: %u\n", threads);

  // Floor: fused multiply-add peak.
  fma_lanes_per_second(1 << 20);
  double peak = 0;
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
    auto x = AlignedVec<f16>::from_vec(random_values(16 * s.n_in, 3));
    auto b = AlignedVec<f16>::from_vec(random_values(s.n_out, 5));
    auto y = AlignedVec<f16>::zeroed(16 * s.n_out);
    const std::size_t rounds = copies.size();
    std::size_t at = 0;
    double read_s = best_of(5, [&] { plain_read(copies, at++, rounds); }) / rounds;
    std::size_t k = 0;
    double mm_s = best_of(5,
                          [&] {
                            for (std::size_t c = 0; c < rounds; ++c) {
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
    line(name, bytes / mm_s / 1e9, "GB/s", read_s / mm_s, "read bandwidth", 0.7);

    // The same, hot: one copy that stays in the caches.
    const auto& w0 = copies[0];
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
    double lanes = 16.0 * static_cast<double>(s.n_out * s.n_in) / mm16;
    std::snprintf(name, sizeof name, "16-row fp16 product %s, 1 thread", s.name);
    line(name, lanes / 1e9, "Glane/s", lanes / peak, "FMA peak", 0.5);

    if (s.n_out == 50257) {
      // All threads: disjoint chunks of output rows, as the dense layer splits them.
      auto chunk = [&](unsigned t, std::size_t copy, std::size_t batch) {
        std::size_t per = (s.n_out / threads + 7) / 8 * 8;
        std::size_t first = t * per;
        if (first >= s.n_out) return;
        std::size_t rows = std::min(per, s.n_out - first);
        const auto& w = copies[copy % copies.size()];
        matmul::matmul_f16(s.n_in, s.n_out, batch, rows, w.data() + first * s.n_in,
                           b.data() + first, x.data(), nullptr, y.data() + first, false);
      };
      double par_read = 1e30, par_mm = 1e30, par16 = 1e30, par_peak = 0;
      for (int r = 0; r < 5; ++r) {
        par_read = std::min(par_read, timed_parallel(threads, [&](unsigned t) {
                              const auto& buf = copies[(r + 3) % copies.size()];
                              std::size_t per = buf.len() / threads / 64 * 64;
                              read_range(buf.data() + t * per, per * sizeof(f16));
                            }));
        par_mm = std::min(par_mm, timed_parallel(threads, [&](unsigned t) { chunk(t, r + 7, 1); }));
        par16 = std::min(par16, timed_parallel(threads, [&](unsigned t) { chunk(t, 0, 16); }));
        std::atomic<double> sum{0};
        timed_parallel(threads, [&](unsigned) {
          double v = fma_lanes_per_second(5'000'000);
          double old = sum.load();
          while (!sum.compare_exchange_weak(old, old + v)) {
          }
        });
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
    for (std::size_t batch : {2, 3, 4, 8, 12}) {
      double t = best_of(10, [&] {
        matmul::matmul_f16(n_in, n_out, batch, n_out, w.data(), nullptr, x.data(), nullptr,
                           y.data(), false);
      });
      double lanes = static_cast<double>(batch * n_out * n_in) / t;
      char name[96];
      std::snprintf(name, sizeof name, "%zu-row fp16 product 3072x768, 1 thread", batch);
      line(name, lanes / 1e9, "Glane/s", lanes / peak, "FMA peak", 0.5);
    }
  }
  return 0;
}

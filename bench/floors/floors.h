#pragma once
// The floors that benchmarks measure in the same run as the figures they
// judge: the fused multiply-add peak and the read bandwidth of this machine,
// on one thread or on many; plus the timing helpers they share.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "dive/aligned/aligned_vec.h"

namespace bench_floors {

using aligned::AlignedVec;
using aligned::f16;

// Best wall time of `reps` runs of fn, in seconds.
double best_of(int reps, const std::function<void()>& fn);

// The middle value (the upper one of an even count).
double median(std::vector<double> values);

// The value that a share q (0..1) of the values does not exceed: the
// ceil(q * n)-th smallest.
double quantile(std::vector<double> values, double q);

// The median and the 90th percentile of repeated timings.
struct Spread {
  double median;
  double p90;
};
Spread spread(const std::vector<double>& values);

// Runs fn(thread index) on n threads released together; the wall time.
double timed_parallel(unsigned n, const std::function<void(unsigned)>& fn);

// Lane fused multiply-adds per second on one core, from twelve independent
// chains held in registers; 256 bits wide, or (with `wide`) 512 where the
// processor has them and they are faster.
double fma_lanes_per_second(std::uint64_t iters, bool wide = true);

// The sum over `threads` threads running the chains at once; best of five.
double fma_peak(unsigned threads, bool wide = true);

// Reads every byte of [data, data + bytes) once with 256-bit loads.
void read_range(const f16* data, std::size_t bytes);

// A buffer of `bytes` for the read floors, allocated as the engine's weights
// are and filled with non-zero words, so every page is real memory.
AlignedVec<f16> read_buffer(std::size_t bytes);

// Bytes per second at which the process's pool (as many threads as it may use
// now, the caller included) reads the whole of `buf` once, in pieces of
// contiguous bytes that its threads claim as they claim the engine's pieces:
// at most 4 MiB, so claiming costs nothing beside the read, and at least
// sixteen per thread, so no thread is left with the last big piece. A buffer
// far larger than the caches gives the rate at which memory feeds the engine;
// one the size of a model's weights, read over and over, gives what that
// model's weights can get with the caches' help.
double pool_read_pass(const AlignedVec<f16>& buf);

// Seeded small fp16 values.
std::vector<f16> random_values(std::size_t n, std::uint64_t seed);

// One figure per line; with a ratio, the floor it is measured against and
// an optional goal.
void line(const char* figure, double value, const char* unit, double ratio = -1,
          const char* floor = "", double goal = -1, const char* goal_form = ">=");

}  // namespace bench_floors

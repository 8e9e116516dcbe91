#pragma once
// The engine's arithmetic on fp16 arrays: matrix products for 1 to 16 input
// rows, the transposed product of attention, an fp16 matrix-vector product
// with single-precision output, GELU through a table, element-wise addition,
// layer normalisation with per-language scale and shift, and widening to
// single precision. Every sum is formed in single precision in a fixed order
// (fused multiply-adds where the order says so), so results are the same to
// the last bit on every run and thread split.
//
// The kernels check their preconditions on entry; a failure writes
// "Assertion failed: <condition>, file c/matmul, line <n>" to standard error
// and aborts the process at once.
//
// Needs AVX, AVX2, FMA and F16C; callers run the processor check first. Where
// the processor also has AVX-512 (F, DQ, VL, BW), the products use 512-bit
// registers, with the same results.

#include <cstdint>
#include <span>

#include "dive/aligned/aligned_vec.h"

namespace matmul {

using aligned::f16;

// Normal mode: for the n_out_crnt output rows that w, b and y point at,
// y[k*n_out + o] = fp16(sum_i w[o*n_in + i] * x[k*n_in + i] (+ b[o])) for each
// of batch_size (1..16) input rows; n_out is only the stride of y.
// Transposed mode: y (n_out values) = fp16(w^T x) with x of n_in values, w of
// n_in rows of n_out; accumulates in scratch (n_out floats, 32-byte aligned).
void matmul_f16(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t batch_size,
                std::uint64_t n_out_crnt, const f16* w, const f16* b, const f16* x, float* scratch,
                f16* y, bool transposed);

// The normal mode over input rows that the caller widened to single precision
// beforehand (xs: batch_size rows of n_in floats, 32-byte aligned). Gives
// exactly what matmul_f16 gives on the fp16 rows they came from, so that a
// layer which cuts its outputs into many calls widens its input only once.
void matmul_f16_widened(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t batch_size,
                        std::uint64_t n_out_crnt, const f16* w, const f16* b, const float* xs,
                        f16* y);

// y[o] = w-row o . x (+ b[o]) in single precision, for o < n_out.
void matvec_f16_f32(std::uint64_t n_in, std::uint64_t n_out, const f16* w, const f16* b,
                    const f16* x, float* y);

// Most queries that share one key and value cache in the two calls below.
inline constexpr std::uint64_t kMaxQueries = 4;

// Several queries against the same keys: y[k][o] = w-row o . x-row k in
// single precision, for o < n_out and each of `rows` (1..kMaxQueries) rows of
// x (n_in apart); each output exactly as matvec_f16_f32 gives it.
void matvec_f16_f32_rows(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t rows, const f16* w,
                         const f16* x, float* const* y);

// One query of attention_values: n weights (fp16), its own value rows, and
// its d results.
struct ValueQuery {
  const f16* probs;
  std::uint64_t n;
  const f16* own;
  f16* y;
};

// For each query (1..kMaxQueries): y = fp16(sum over i < n, in order, of
// probs[i] * value row i), where value row i (d values) is row i of
// `shared` for i < n_shared (n >= n_shared) and row i of `own` beyond. Each
// output is one chain of multiply-adds, so y is what the transposed product
// gives over those rows laid end to end; the shared rows are read once for
// all queries.
void attention_values(std::uint64_t d, std::uint64_t n_shared, const f16* shared,
                      std::span<const ValueQuery> queries);

// Attention weights from scores: e[j] = exp((dots[j] - max) * scale), summed
// in order from the first; probs[j] = fp16(e[j] * (1 / sum)); dots keeps
// e[j]. n >= 1.
void softmax_f16(std::uint64_t n, float* dots, float scale, f16* probs);

// x[j] = std::exp(x[j]) in place, to the bit: eight at a time where all
// eight have |x| < 88, else by the library itself.
void exp_f32(std::uint64_t n, float* x);

// The largest finite value of x[0..n), minus infinity when none is; of
// equal values the first, so a zero keeps the sign it first has.
float finite_max_f32(std::uint64_t n, const float* x);

// 0 + e[0] + e[1] + ... + e[n-1], one single-precision addition at a time,
// where e[j] = std::exp(x[j] - m) for finite x[j] and 0 otherwise.
float exp_sum_f32(std::uint64_t n, const float* x, float m);

// The j < n, in order, whose x[j] is finite and whose v = (x[j] - m) - l is
// finite and above `floor`: j into at and v into value (room for n each).
// Returns how many.
std::uint64_t shifted_above_f32(std::uint64_t n, const float* x, float m, float l, float floor,
                                std::uint32_t* at, float* value);

// x[j] = GELU(x[j]) in place, through a table built on first use.
void gelu_f16(std::uint64_t n, f16* x);

// dst[j] = fp16(src[j] + dst[j]).
void add_f16_inplace(std::uint64_t n, const f16* src, f16* dst);
// The same at any alignment and length, for a piece of a row.
void add_f16(std::uint64_t n, const f16* src, f16* dst);

// y = fp16(((x - mean) / sqrt(var + 1e-5)) * (g + scale) + (b + shift)).
void layer_norm_f16(std::uint64_t n, const f16* x, f16* y, const f16* g, const f16* b,
                    const f16* scale, const f16* shift);
// The same, and y widened into yw (n floats, any alignment; none when null)
// for a product that takes its rows widened.
void layer_norm_f16_widened(std::uint64_t n, const f16* x, f16* y, float* yw, const f16* g,
                            const f16* b, const f16* scale, const f16* shift);

// dst[j] = src[j] widened.
void f16_to_f32(std::uint64_t n, const f16* src, float* dst);
// The same at any alignment, for a piece of a row.
void widen_f16(std::uint64_t n, const f16* src, float* dst);

// Whether the products run on 512-bit registers now.
bool wide_vectors();
// Lets them (where the processor has them) or keeps them off; tests and
// benchmarks compare both kinds of kernel on one machine this way.
void set_wide_vectors(bool on);

}  // namespace matmul

#include "dive/matmul/matmul.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <numeric>
#include <type_traits>
#include <utility>

namespace matmul {
namespace {

// A failed precondition is the caller's programming error: report it in the
// form the engine has always used (condition, source name, fixed line number)
// and abort at once, without unwinding or exit hooks.
[[noreturn]] __attribute__((noinline, cold)) void assertion_failed(const char* condition,
                                                                   int line) {
  std::fprintf(stderr, "Assertion failed: %s, file c/matmul, line %d\n", condition, line);
  std::fflush(stderr);
  std::abort();
}

#define MATMUL_CHECK(cond, text, line) \
  do {                                 \
    if (!(cond)) [[unlikely]]          \
      assertion_failed(text, line);    \
  } while (0)

inline void check_alignment(const void* p, std::uintptr_t alignment) {
  MATMUL_CHECK(reinterpret_cast<std::uintptr_t>(p) % alignment == 0, "x % alignment == 0", 12);
}

inline __m256 widen8(const f16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void narrow8(f16* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

inline float widen1(f16 h) {
  return _cvtsh_ss(h);
}
inline f16 narrow1(float f) {
  return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
}

// 0 + lane 0 + lane 1 + ... + lane 7, one addition at a time.
inline float sum_lanes(__m256 v) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  float s = 0.0f;
  for (float lane : lanes) s += lane;
  return s;
}

// sum_lanes of v[0..7], eight at once: after the transpose, vector i holds
// lane i of every input, so each sum sees the same additions in the same
// order as sum_lanes gives it, at a fraction of the instructions.
inline __m256 sum_lanes8(const __m256* v) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
  const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
  const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
  const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
  const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xee);
  __m256 sum = _mm256_setzero_ps();
  sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(s0, s4, 0x20));
  sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(s1, s5, 0x20));
  sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(s2, s6, 0x20));
  sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(s3, s7, 0x20));
  sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(s0, s4, 0x31));
  sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(s1, s5, 0x31));
  sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(s2, s6, 0x31));
  sum = _mm256_add_ps(sum, _mm256_permute2f128_ps(s3, s7, 0x31));
  return sum;
}

// Where a finished dot product goes: fp16 rows n_out apart, or single
// precision; one output, or eight neighbouring ones of one input row.
struct F16Rows {
  f16* y;
  std::uint64_t n_out;
  void put(std::uint64_t k, std::uint64_t o, float s) const { y[k * n_out + o] = narrow1(s); }
  void put8(std::uint64_t k, std::uint64_t o, __m256 s) const { narrow8(y + k * n_out + o, s); }
};
struct F32Row {
  float* y;
  void put(std::uint64_t, std::uint64_t o, float s) const { y[o] = s; }
  void put8(std::uint64_t, std::uint64_t o, __m256 s) const { _mm256_storeu_ps(y + o, s); }
};
// Single precision, each input row's outputs at their own place.
struct F32RowsAt {
  float* const* y;
  void put(std::uint64_t k, std::uint64_t o, float s) const { y[k][o] = s; }
  void put8(std::uint64_t k, std::uint64_t o, __m256 s) const { _mm256_storeu_ps(y[k] + o, s); }
};

// Where the input rows come from: fp16 words widened block by block, or rows
// that the caller widened once beforehand (widening is exact, so both give the
// same products).
struct F16Input {
  const f16* x;
  __m256 load(std::uint64_t offset) const { return widen8(x + offset); }
};
struct F32Input {
  const float* x;
  __m256 load(std::uint64_t offset) const { return _mm256_load_ps(x + offset); }
};

// Finishes one output from its accumulator: lanes summed, bias added.
template <typename Sink>
inline void finish1(std::uint64_t k, std::uint64_t o, std::uint64_t n_out_crnt, __m256 acc,
                    const f16* b, const Sink& sink) {
  float s = sum_lanes(acc);
  if (b != nullptr) s += widen1(b[o]);
  MATMUL_CHECK(o < n_out_crnt, "out_i < n_out_crnt", 142);
  sink.put(k, o, s);
}

// The same for outputs o..o+7 of input row k at once.
template <typename Sink>
inline void finish8(std::uint64_t k, std::uint64_t o, std::uint64_t n_out_crnt, const __m256* acc,
                    const f16* b, const Sink& sink) {
  __m256 s = sum_lanes8(acc);
  if (b != nullptr) s = _mm256_add_ps(s, widen8(b + o));
  MATMUL_CHECK(o + 7 < n_out_crnt, "out_i < n_out_crnt", 142);
  sink.put8(k, o, s);
}

// R output rows (from o) against G input rows (from k): each of the R x G
// products keeps its own 8-lane accumulator and sees its blocks in order, so
// the tiling changes the speed, never the result. Each weight block is
// widened once per tile and feeds G fused multiply-adds. The accumulators go
// to out[g * stride + r], to be finished by the caller.
// With Ahead, the next tile's weight rows are fetched into the cache while
// this tile runs: the first input group of a tile streams its weights from
// memory, the later groups find them in the cache. Fetching further ahead
// only evicts rows before they are used.
//
// The rows a product starts with have no tile before them to fetch them
// ahead: the pool hands each thread pieces from all over the matrix, so the
// first rows of a piece would otherwise arrive one cache miss at a time.
constexpr std::uint64_t kFirstRows = 16;

inline void fetch_first_rows(std::uint64_t n_in, std::uint64_t n_out_crnt, const f16* w) {
  const std::uint64_t rows = std::min(kFirstRows, n_out_crnt);
  const char* p = reinterpret_cast<const char*>(w);
  const char* end = reinterpret_cast<const char*>(w + rows * n_in);
  for (; p < end; p += 64) _mm_prefetch(p, _MM_HINT_T0);
}

// How far the next tile's rows are fetched. One input row uses each weight
// block once, at the memory's pace: fetching only as far as the second-level
// cache leaves the first level's few outstanding misses to the loads
// themselves, and the stream arrives sooner. Tiles of more rows compute
// longer on each block and wait on second-level hits, so theirs come all the
// way in.
// GCC gives the hints an enumeration of its own, clang plain ints.
using PrefetchHint = decltype(_MM_HINT_T0);

template <int B>
constexpr PrefetchHint kAheadHint = B == 1 ? _MM_HINT_T1 : _MM_HINT_T0;

template <int R, int G, bool Ahead, PrefetchHint Hint, typename Input>
inline void tile(std::uint64_t n_in, std::uint64_t o, std::uint64_t k, std::uint64_t n_out_crnt,
                 const f16* w, const Input& in, __m256* out, std::size_t stride) {
  __m256 acc[R][G];
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
  const f16* wr = w + o * n_in;
  const std::uint64_t xk = k * n_in;
  const bool ahead = Ahead && o + 2 * R <= n_out_crnt;
  const f16* next = wr + R * n_in;
  for (std::uint64_t t = 0; t < n_in; t += 8) {
    if (ahead && t % 32 == 0) {
      for (int r = 0; r < R; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(next + r * n_in + t), Hint);
    }
    __m256 wv[R];
    for (int r = 0; r < R; ++r) wv[r] = widen8(wr + r * n_in + t);
    for (int g = 0; g < G; ++g) {
      __m256 xv = in.load(xk + g * n_in + t);
      for (int r = 0; r < R; ++r) acc[r][g] = _mm256_fmadd_ps(wv[r], xv, acc[r][g]);
    }
  }
  for (int g = 0; g < G; ++g)
    for (int r = 0; r < R; ++r) out[g * stride + r] = acc[r][g];
}

// All G-row groups of a batch of B rows for the R output rows from o; the
// accumulators go to out[k * stride + r] for input row k.
template <int B, int R, int G, typename Input>
inline void row_tile(std::uint64_t n_in, std::uint64_t o, std::uint64_t n_out_crnt, const f16* w,
                     const Input& in, __m256* out, std::size_t stride) {
  constexpr int kFull = B / G;
  constexpr int kRest = B % G;
  constexpr PrefetchHint H = kAheadHint<B>;
  if constexpr (kFull > 0) tile<R, G, true, H>(n_in, o, 0, n_out_crnt, w, in, out, stride);
  for (int q = 1; q < kFull; ++q) {
    tile<R, G, false, H>(n_in, o, q * G, n_out_crnt, w, in, out + q * G * stride, stride);
  }
  if constexpr (kRest > 0) {
    tile<R, kRest, kFull == 0, H>(n_in, o, kFull * G, n_out_crnt, w, in, out + kFull * G * stride,
                                  stride);
  }
}

// Tile shapes: enough independent accumulators to hide the fused
// multiply-add latency, few enough to stay in the 16 vector registers. A
// panel is the fewest whole tiles that make whole groups of 8 output rows,
// whose sums are finished eight at a time.
template <int B>
struct Shape {
  static constexpr int kRows = B <= 2 ? 4 : 3;
  static constexpr int kGroup = B <= 4 ? B : 4;
  static constexpr int kPanel = kRows == 3 ? 24 : 8;
};

template <int B, typename Input, typename Sink>
void product(std::uint64_t n_in, std::uint64_t n_out_crnt, const f16* w, const f16* b,
             const Input& in, const Sink& sink) {
  if (n_in == 0) return;
  fetch_first_rows(n_in, n_out_crnt, w);
  constexpr int R = Shape<B>::kRows;
  constexpr int G = Shape<B>::kGroup;
  constexpr int L = Shape<B>::kPanel;
  alignas(32) __m256 acc[B * L];
  std::uint64_t o = 0;
  for (; o + L <= n_out_crnt; o += L) {
    for (int s = 0; s < L; s += R) row_tile<B, R, G>(n_in, o + s, n_out_crnt, w, in, acc + s, L);
    for (int k = 0; k < B; ++k)
      for (int q = 0; q < L; q += 8) finish8(k, o + q, n_out_crnt, acc + k * L + q, b, sink);
  }
  for (; o < n_out_crnt; ++o) {
    row_tile<B, 1, G>(n_in, o, n_out_crnt, w, in, acc, 1);
    for (int k = 0; k < B; ++k) finish1(k, o, n_out_crnt, acc[k], b, sink);
  }
}

// One input row: the row is widened once into single precision on the stack,
// so that each weight block costs one conversion and one fused multiply-add.
// R rows run side by side to hide the multiply-add latency; each keeps its
// own accumulator and block order, so the result is that of the plain loop.
constexpr std::uint64_t kMaxWidenedInputs = 4096;

template <int R, typename Sink>
inline void single_row_tile(std::uint64_t n_in, std::uint64_t o, std::uint64_t n_out_crnt,
                            const f16* w, const f16* b, const float* xs, const Sink& sink) {
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  const f16* wr = w + o * n_in;
  // The next tile's rows are fetched ahead: R interleaved row streams are
  // more than the hardware prefetchers follow on their own.
  const f16* next = wr + R * n_in;
  for (std::uint64_t t = 0; t < n_in; t += 8) {
    if (t % 32 == 0 && o + 2 * R <= n_out_crnt) {
      for (int r = 0; r < R; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(next + r * n_in + t), kAheadHint<1>);
    }
    __m256 xv = _mm256_load_ps(xs + t);
    for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(widen8(wr + r * n_in + t), xv, acc[r]);
  }
  if constexpr (R % 8 == 0) {
    for (int q = 0; q < R; q += 8) finish8(0, o + q, n_out_crnt, acc + q, b, sink);
  } else {
    for (int r = 0; r < R; ++r) finish1(0, o + r, n_out_crnt, acc[r], b, sink);
  }
}

// The rows from o on that make no whole tile of 16.
template <typename Sink>
void single_row_rest(std::uint64_t n_in, std::uint64_t o, std::uint64_t n_out_crnt, const f16* w,
                     const f16* b, const F32Input& in, const Sink& sink) {
  for (; o + 8 <= n_out_crnt; o += 8) single_row_tile<8>(n_in, o, n_out_crnt, w, b, in.x, sink);
  for (; o < n_out_crnt; ++o) single_row_tile<1>(n_in, o, n_out_crnt, w, b, in.x, sink);
}

// One widened input row against the rows of w, R of them side by side.
template <typename Sink>
void single_row_256(std::uint64_t n_in, std::uint64_t n_out_crnt, const f16* w, const f16* b,
                    const float* xs, const Sink& sink) {
  if (n_in == 0) return;
  fetch_first_rows(n_in, n_out_crnt, w);
  constexpr int R = 16;
  std::uint64_t o = 0;
  for (; o + R <= n_out_crnt; o += R) single_row_tile<R>(n_in, o, n_out_crnt, w, b, xs, sink);
  single_row_rest(n_in, o, n_out_crnt, w, b, F32Input{xs}, sink);
}

// 512-bit registers, where the processor has them: each register holds the
// 8-lane accumulators of two neighbouring output rows side by side, so every
// lane still sums its own output's blocks in order and the results are those
// of the 256-bit kernels to the last bit, for half the conversions and
// multiply-adds. Twice the registers allow larger tiles too.
#define MATMUL_WIDE __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma,f16c")))

// Block t of rows r0 and r1, widened into one register.
MATMUL_WIDE inline __m512 widen_pair(const f16* r0, const f16* r1) {
  __m256i h = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1)), 1);
  return _mm512_maskz_cvtph_ps(0xffff, h);
}

// The masked forms, here and above: GCC 12 warns about the plain ones'
// undefined sources.
MATMUL_WIDE inline __m256 low_half(__m512 v) {
  return _mm512_maskz_extractf32x8_ps(0xff, v, 0);
}
MATMUL_WIDE inline __m256 high_half(__m512 v) {
  return _mm512_maskz_extractf32x8_ps(0xff, v, 1);
}

MATMUL_WIDE inline __m512 twice(__m256 v) {
  return _mm512_maskz_broadcast_f32x8(0xffff, v);
}

// 2P output rows (from o) against G input rows (from k), as tile() does.
template <int P, int G, bool Ahead, PrefetchHint Hint, typename Input>
MATMUL_WIDE inline void wide_tile(std::uint64_t n_in, std::uint64_t o, std::uint64_t k,
                                  std::uint64_t n_out_crnt, const f16* w, const Input& in,
                                  __m256* out, std::size_t stride) {
  constexpr int R = 2 * P;
  __m512 acc[P][G];
  for (int p = 0; p < P; ++p)
    for (int g = 0; g < G; ++g) acc[p][g] = _mm512_setzero_ps();
  const f16* wr = w + o * n_in;
  const std::uint64_t xk = k * n_in;
  const bool ahead = Ahead && o + 2 * R <= n_out_crnt;
  const f16* next = wr + R * n_in;
  for (std::uint64_t t = 0; t < n_in; t += 8) {
    if (ahead && t % 32 == 0) {
      for (int r = 0; r < R; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(next + r * n_in + t), Hint);
    }
    __m512 wv[P];
    for (int p = 0; p < P; ++p)
      wv[p] = widen_pair(wr + 2 * p * n_in + t, wr + (2 * p + 1) * n_in + t);
    for (int g = 0; g < G; ++g) {
      const __m512 xv = twice(in.load(xk + g * n_in + t));
      for (int p = 0; p < P; ++p) acc[p][g] = _mm512_fmadd_ps(wv[p], xv, acc[p][g]);
    }
  }
  for (int g = 0; g < G; ++g)
    for (int p = 0; p < P; ++p) {
      out[g * stride + 2 * p] = low_half(acc[p][g]);
      out[g * stride + 2 * p + 1] = high_half(acc[p][g]);
    }
}

template <int B, int P, int G, typename Input>
MATMUL_WIDE inline void wide_row_tile(std::uint64_t n_in, std::uint64_t o, std::uint64_t n_out_crnt,
                                      const f16* w, const Input& in, __m256* out,
                                      std::size_t stride) {
  constexpr int kFull = B / G;
  constexpr int kRest = B % G;
  constexpr PrefetchHint H = kAheadHint<B>;
  if constexpr (kFull > 0) wide_tile<P, G, true, H>(n_in, o, 0, n_out_crnt, w, in, out, stride);
  for (int q = 1; q < kFull; ++q) {
    wide_tile<P, G, false, H>(n_in, o, q * G, n_out_crnt, w, in, out + q * G * stride, stride);
  }
  if constexpr (kRest > 0) {
    wide_tile<P, kRest, kFull == 0, H>(n_in, o, kFull * G, n_out_crnt, w, in,
                                       out + kFull * G * stride, stride);
  }
}

// From this many input rows on (a prompt chunk), the wide kernel takes them
// widened once per call.
constexpr int kManyRows = 8;

// Pairs of rows per tile and input rows per group, within the 32 registers:
// a tile of one input row spans 16 output rows, as the 256-bit one does; five
// to seven input rows take tiles of 12 output rows by 4 input rows, whose
// weights and inputs each feed enough multiply-adds that neither the loads nor
// the conversions hold them back. Rows widened beforehand cost no conversion,
// so there the weights are what a tile converts: 6 output rows by 8 input rows
// convert each weight block once for every 8 rows instead of every 4.
template <int B>
struct WideShape {
  static constexpr int kPairs = B == 1 ? 8 : (B <= 4 ? 4 : (B < kManyRows ? 6 : 3));
  static constexpr int kGroup = B <= 4 ? B : (B < kManyRows ? 4 : 8);
};

// Whole panels of 2P output rows (and of whole groups of 8) from o on; returns
// where they end.
template <int B, int P, typename Input, typename Sink>
MATMUL_WIDE std::uint64_t wide_panels(std::uint64_t n_in, std::uint64_t o, std::uint64_t n_out_crnt,
                                      const f16* w, const f16* b, const Input& in,
                                      const Sink& sink) {
  constexpr int G = WideShape<B>::kGroup;
  constexpr int L = std::lcm(2 * P, 8);
  alignas(32) __m256 acc[B * L];
  for (; o + L <= n_out_crnt; o += L) {
    for (int s = 0; s < L; s += 2 * P) {
      wide_row_tile<B, P, G>(n_in, o + s, n_out_crnt, w, in, acc + s, L);
    }
    for (int k = 0; k < B; ++k)
      for (int q = 0; q < L; q += 8) finish8(k, o + q, n_out_crnt, acc + k * L + q, b, sink);
  }
  return o;
}

template <int B, typename Input, typename Sink>
MATMUL_WIDE void wide_product(std::uint64_t n_in, std::uint64_t n_out_crnt, const f16* w,
                              const f16* b, const Input& in, const Sink& sink) {
  if (n_in == 0) return;
  fetch_first_rows(n_in, n_out_crnt, w);
  constexpr int P = WideShape<B>::kPairs;
  std::uint64_t o = wide_panels<B, P>(n_in, 0, n_out_crnt, w, b, in, sink);
  // Panels of 24 leave up to 16 rows: panels of 8 take them.
  if constexpr (P == 6) o = wide_panels<B, 4>(n_in, o, n_out_crnt, w, b, in, sink);
  if constexpr (P == 3) o = wide_panels<B, 1>(n_in, o, n_out_crnt, w, b, in, sink);
  // The last few rows by the 256-bit kernel: the same sums.
  if (o < n_out_crnt) {
    if constexpr (B == 1 && std::is_same_v<Input, F32Input>) {
      single_row_rest(n_in, o, n_out_crnt, w, b, in, sink);
    } else {
      alignas(32) __m256 acc[B];
      for (; o < n_out_crnt; ++o) {
        row_tile<B, 1, Shape<B>::kGroup>(n_in, o, n_out_crnt, w, in, acc, 1);
        for (int k = 0; k < B; ++k) finish1(k, o, n_out_crnt, acc[k], b, sink);
      }
    }
  }
}

// Whether the processor and the system let the wide kernels run, and whether
// they are on (tests turn them off to check the 256-bit kernels as well).
bool processor_has_wide() {
  static const bool has = (__builtin_cpu_init(), true) && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
  return has;
}
std::atomic<bool> g_wide_off{false};
inline bool use_wide() {
  return processor_has_wide() && !g_wide_off.load(std::memory_order_relaxed);
}

// One widened input row against the rows of w.
template <typename Sink>
void single_row_widened(std::uint64_t n_in, std::uint64_t n_out_crnt, const f16* w, const f16* b,
                        const float* xs, const Sink& sink) {
  if (use_wide()) {
    wide_product<1>(n_in, n_out_crnt, w, b, F32Input{xs}, sink);
  } else {
    single_row_256(n_in, n_out_crnt, w, b, xs, sink);
  }
}

template <typename Sink>
void single_row_product(std::uint64_t n_in, std::uint64_t n_out_crnt, const f16* w, const f16* b,
                        const f16* x, const Sink& sink) {
  if (n_in == 0) return;
  if (n_in > kMaxWidenedInputs) {
    product<1>(n_in, n_out_crnt, w, b, F16Input{x}, sink);
    return;
  }
  alignas(32) float xs[kMaxWidenedInputs];
  for (std::uint64_t t = 0; t < n_in; t += 8) _mm256_store_ps(xs + t, widen8(x + t));
  single_row_widened(n_in, n_out_crnt, w, b, xs, sink);
}

inline void check_product_inputs(std::uint64_t n_in, const f16* w, const f16* x) {
  check_alignment(w, 64);
  check_alignment(x, 16);
  MATMUL_CHECK(n_in % 8 == 0, "n_in % 8 == 0", 128);
}

// Room for the rows a call widens, one per thread, grown as needed and
// kept for the thread's life.
float* widening_room(std::size_t floats) {
  struct Room {
    float* p = nullptr;
    std::size_t size = 0;
    ~Room() { ::operator delete[](p, std::align_val_t{64}); }
  };
  thread_local Room room;
  if (room.size < floats) {
    // The new room first: if it cannot be had, the old one stays usable.
    auto* grown =
        static_cast<float*>(::operator new[](floats * sizeof(float), std::align_val_t{64}));
    ::operator delete[](room.p, std::align_val_t{64});
    room.p = grown;
    room.size = floats;
  }
  return room.p;
}

// The normal product for exactly B input rows.
template <int B>
void matmul_f16_batch(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t n_out_crnt,
                      const f16* w, const f16* b, const f16* x, f16* y) {
  check_product_inputs(n_in, w, x);
  if (use_wide()) {
    // Many rows go widened once per call: a tile then loads each input block
    // as it is (one load, broadcast by the load itself) instead of converting
    // it again for every tile of outputs.
    if constexpr (B >= kManyRows) {
      float* xs = widening_room(B * n_in);
      widen_f16(B * n_in, x, xs);
      wide_product<B>(n_in, n_out_crnt, w, b, F32Input{xs}, F16Rows{y, n_out});
      return;
    }
    wide_product<B>(n_in, n_out_crnt, w, b, F16Input{x}, F16Rows{y, n_out});
  } else {
    product<B>(n_in, n_out_crnt, w, b, F16Input{x}, F16Rows{y, n_out});
  }
}

// The same for rows widened beforehand.
template <int B>
void widened_batch(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t n_out_crnt, const f16* w,
                   const f16* b, const float* xs, f16* y) {
  if (use_wide()) {
    wide_product<B>(n_in, n_out_crnt, w, b, F32Input{xs}, F16Rows{y, n_out});
  } else {
    product<B>(n_in, n_out_crnt, w, b, F32Input{xs}, F16Rows{y, n_out});
  }
}

using BatchFn = void (*)(std::uint64_t, std::uint64_t, std::uint64_t, const f16*, const f16*,
                         const f16*, f16*);

template <std::size_t... I>
constexpr auto make_batch_table(std::index_sequence<I...>) {
  return std::array<BatchFn, sizeof...(I)>{&matmul_f16_batch<static_cast<int>(I) + 2>...};
}
constexpr auto kBatchInstances = make_batch_table(std::make_index_sequence<15>{});

using WidenedFn = void (*)(std::uint64_t, std::uint64_t, std::uint64_t, const f16*, const f16*,
                           const float*, f16*);

template <std::size_t... I>
constexpr auto make_widened_table(std::index_sequence<I...>) {
  return std::array<WidenedFn, sizeof...(I)>{&widened_batch<static_cast<int>(I) + 2>...};
}
constexpr auto kWidenedInstances = make_widened_table(std::make_index_sequence<15>{});

// Calls f.template operator()<N>() for the N in 1 .. Most that equals n:
// a count known at run time picks a kernel whose count is fixed at compile
// time.
template <int Most, typename F>
inline void with_count(std::uint64_t n, F&& f) {
  [&]<int... J>(std::integer_sequence<int, J...>) {
    ((n == J + 1 ? f.template operator()<J + 1>() : void()), ...);
  }
  (std::make_integer_sequence<int, Most>{});
}

// Outputs o0 .. o0 + 8 Blocks of the transposed product. The block count is
// fixed at compile time so that the accumulators stay in registers: every
// output is one chain of multiply-adds over all inputs, and a chain through
// memory would wait for each store.
template <int Blocks>
void transposed_span(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t o0, const f16* w,
                     const f16* x, float* scratch, f16* y) {
  __m256 acc[Blocks];
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (std::uint64_t i = 0; i < n_in; ++i) {
    const __m256 xi = _mm256_set1_ps(widen1(x[i]));
    const f16* row = w + i * n_out + o0;
    for (int q = 0; q < Blocks; ++q) acc[q] = _mm256_fmadd_ps(widen8(row + 8 * q), xi, acc[q]);
  }
  for (int q = 0; q < Blocks; ++q) {
    _mm256_storeu_ps(scratch + o0 + 8 * q, acc[q]);
    narrow8(y + o0 + 8 * q, acc[q]);
  }
}

void transposed_outputs(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t from,
                        std::uint64_t to, const f16* w, const f16* x, float* scratch, f16* y) {
  constexpr std::uint64_t kSpan = 64;
  for (std::uint64_t o0 = from; o0 < to; o0 += kSpan) {
    const std::uint64_t blocks = std::min<std::uint64_t>(kSpan, to - o0) / 8;
    with_count<kSpan / 8>(
        blocks, [&]<int Blocks>() { transposed_span<Blocks>(n_in, n_out, o0, w, x, scratch, y); });
  }
}

// transposed_span with 16 outputs to a 512-bit register.
template <int Blocks>
MATMUL_WIDE void wide_transposed_span(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t o0,
                                      const f16* w, const f16* x, float* scratch, f16* y) {
  __m512 acc[Blocks];
  for (auto& a : acc) a = _mm512_setzero_ps();
  for (std::uint64_t i = 0; i < n_in; ++i) {
    const __m512 xi = _mm512_set1_ps(widen1(x[i]));
    const f16* row = w + i * n_out + o0;
    for (int q = 0; q < Blocks; ++q) {
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 16 * q));
      acc[q] = _mm512_fmadd_ps(_mm512_maskz_cvtph_ps(0xffff, h), xi, acc[q]);
    }
  }
  for (int q = 0; q < Blocks; ++q) {
    _mm512_storeu_ps(scratch + o0 + 16 * q, acc[q]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + o0 + 16 * q),
                        _mm512_maskz_cvtps_ph(0xffff, acc[q], _MM_FROUND_TO_NEAREST_INT));
  }
}

// The same with 16 outputs to a 512-bit register; a last block of 8 goes to
// the 256-bit loop.
MATMUL_WIDE void wide_transposed(std::uint64_t n_in, std::uint64_t n_out, const f16* w,
                                 const f16* x, float* scratch, f16* y) {
  constexpr std::uint64_t kSpan = 128;
  const std::uint64_t whole = n_out / 16 * 16;
  for (std::uint64_t o0 = 0; o0 < whole; o0 += kSpan) {
    const std::uint64_t blocks = std::min<std::uint64_t>(kSpan, whole - o0) / 16;
    with_count<kSpan / 16>(blocks, [&]<int Blocks>() {
      wide_transposed_span<Blocks>(n_in, n_out, o0, w, x, scratch, y);
    });
  }
  transposed_outputs(n_in, n_out, whole, n_out, w, x, scratch, y);
}

void transposed_product(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t batch_size,
                        std::uint64_t n_out_crnt, const f16* w, const f16* b, const f16* x,
                        float* scratch, f16* y) {
  MATMUL_CHECK(scratch != nullptr, "scratch != NULL", 173);
  MATMUL_CHECK(batch_size == 1, "batch_size == 1", 174);
  MATMUL_CHECK(n_out_crnt == n_out, "crnt_out == n_out", 175);
  MATMUL_CHECK(b == nullptr, "!b", 75);
  check_alignment(w, 64);
  check_alignment(x, 16);
  MATMUL_CHECK(n_out % 8 == 0, "n_out % 8 == 0", 78);
  if (n_out == 0) return;
  if (use_wide()) {
    wide_transposed(n_in, n_out, w, x, scratch, y);
  } else {
    transposed_outputs(n_in, n_out, 0, n_out, w, x, scratch, y);
  }
}

f16 g_gelu_table[65536];
std::once_flag g_gelu_built;

void build_gelu_table() {
  for (std::uint32_t i = 0; i < 65536; ++i) {
    float v = widen1(static_cast<f16>(i));
    float c = v * (v * v);
    c = std::fma(0.044715f, c, v);
    c = c * 0.7978846f;
    double t = std::tanh(static_cast<double>(c));
    auto u = static_cast<float>(1.0 + t);
    auto r = static_cast<float>((0.5 * static_cast<double>(v)) * static_cast<double>(u));
    g_gelu_table[i] = narrow1(r);
  }
}

// The exponential four at a time, by the C library's own method for single
// precision (on processors with FMA): in double precision, x * 32/ln 2 =
// k + r with k an integer and |r| <= 1/2, exp(x) = 2^(k/32) * 2^(r/32),
// 2^(k/32) from a table of 2^(i/32) (i = k mod 32) with k div 32 added to
// its exponent, 2^(r/32) by a cubic; every multiply-add fused as the library
// has it, and one rounding to single precision at the end. So the results
// are the library's to the bit; the tests check every |x| < 88.
constexpr double kExpScale = 0x1.71547652b82fep+0 * 32;  // 32 / ln 2
constexpr double kExpShift = 0x1.8p+52;                  // rounds to an integer
constexpr double kExpC0 = 0x1.c6af84b912394p-5 / (32.0 * 32 * 32);
constexpr double kExpC1 = 0x1.ebfce50fac4f3p-3 / (32.0 * 32);
constexpr double kExpC2 = 0x1.62e42ff0c52d6p-1 / 32;
// The bits of 2^(i/32) less i << 47, so that adding k << 47 to them also
// puts k div 32 into the exponent.
alignas(64) constexpr std::uint64_t kExpTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// For |x| < 88 only: the library takes other paths beyond.
inline __m128 exp4(__m128 x) {
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d scale = _mm256_set1_pd(kExpScale), shift = _mm256_set1_pd(kExpShift);
  __m256d kd = _mm256_fmadd_pd(scale, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(scale, xd, kd);
  const __m256i i = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpTable), i, 8);
  t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
  const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(kExpC0), r, _mm256_set1_pd(kExpC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(kExpC2), r, _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, _mm256_castsi256_pd(t)));
}

// exp4 for eight values at once, in one 512-bit register of doubles: the
// same operations lane by lane, and the table read by two permutes of its
// halves instead of a gather.
MATMUL_WIDE inline __m256 exp8_wide(__m256 x) {
  const __m512d xd = _mm512_maskz_cvtps_pd(0xff, x);
  const __m512d scale = _mm512_set1_pd(kExpScale), shift = _mm512_set1_pd(kExpShift);
  __m512d kd = _mm512_fmadd_pd(scale, xd, shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  const __m512d r = _mm512_fmsub_pd(scale, xd, kd);
  const auto* table = reinterpret_cast<const __m512i*>(kExpTable);
  const __m512i low =
      _mm512_permutex2var_epi64(_mm512_load_si512(table), ki, _mm512_load_si512(table + 1));
  const __m512i high =
      _mm512_permutex2var_epi64(_mm512_load_si512(table + 2), ki, _mm512_load_si512(table + 3));
  __m512i t = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), low, high);
  t = _mm512_add_epi64(t, _mm512_maskz_slli_epi64(0xff, ki, 47));
  const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(kExpC0), r, _mm512_set1_pd(kExpC1));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(kExpC2), r, _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_maskz_cvtpd_ps(0xff, _mm512_mul_pd(y, _mm512_castsi512_pd(t)));
}

struct Exp8 {
  __m256 operator()(__m256 x) const {
    return _mm256_set_m128(exp4(_mm256_extractf128_ps(x, 1)), exp4(_mm256_castps256_ps128(x)));
  }
};
struct WideExp8 {
  MATMUL_WIDE __m256 operator()(__m256 x) const { return exp8_wide(x); }
};

// The library's exponential of eight values: by E where all eight have
// |x| < 88 (ordered: a lane that is not a number is not below the limit
// either), else by the library itself.
template <typename E>
inline __m256 exp8_of(__m256 x, E exp8) {
  const __m256 limit = _mm256_set1_ps(88.0f);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const int near =
      _mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(x, magnitude), limit, _CMP_LT_OQ));
  if (near == 0xff) [[likely]]
    return exp8(x);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, x);
  for (float& lane : lanes) lane = std::exp(lane);
  return _mm256_load_ps(lanes);
}

template <typename E>
inline void exp_blocks(std::uint64_t n, float* x, E exp8) {
  const std::uint64_t whole = n - n % 8;
  for (std::uint64_t j = 0; j < whole; j += 8) {
    _mm256_storeu_ps(x + j, exp8_of(_mm256_loadu_ps(x + j), exp8));
  }
  for (std::uint64_t j = whole; j < n; ++j) x[j] = std::exp(x[j]);
}
[[gnu::flatten]] MATMUL_WIDE void exp_blocks_wide(std::uint64_t n, float* x) {
  exp_blocks(n, x, WideExp8{});
}

// Lanes that hold a finite value.
inline __m256 finite_lanes(__m256 x) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  return _mm256_cmp_ps(_mm256_and_ps(x, magnitude), _mm256_set1_ps(INFINITY), _CMP_LT_OQ);
}

// 0 + e[0] + e[1] + ..., one addition at a time in order, with e[j] =
// exp(x[j] - m) where x[j] is finite and 0 elsewhere. The exponentials of
// the next blocks are computed while the additions of this one go on.
template <typename E>
inline float exp_sum_blocks(std::uint64_t n, const float* x, float m, E exp8) {
  const std::uint64_t whole = n - n % 8;
  const __m256 mv = _mm256_set1_ps(m);
  float s = 0.0f;
  alignas(32) float e[8];
  for (std::uint64_t j = 0; j < whole; j += 8) {
    const __m256 v = _mm256_loadu_ps(x + j);
    _mm256_store_ps(e, _mm256_and_ps(exp8_of(_mm256_sub_ps(v, mv), exp8), finite_lanes(v)));
    for (float lane : e) s += lane;
  }
  for (std::uint64_t j = whole; j < n; ++j) {
    if (std::isfinite(x[j])) s += std::exp(x[j] - m);
  }
  return s;
}
[[gnu::flatten]] MATMUL_WIDE float exp_sum_blocks_wide(std::uint64_t n, const float* x, float m) {
  return exp_sum_blocks(n, x, m, WideExp8{});
}

// attention_values for B queries over outputs o .. o + 8 Blocks: the
// accumulators of all queries stay in registers while the shared rows go by
// once, then each query's accumulators run on over its own rows. Every
// output sees its rows in order, each by one multiply-add, as in the
// transposed product.
template <int B, int Blocks>
void values_span(std::uint64_t d, std::uint64_t o, std::uint64_t n_shared, const f16* shared,
                 const ValueQuery* q) {
  __m256 acc[B][Blocks];
  for (auto& a : acc)
    for (auto& b : a) b = _mm256_setzero_ps();
  for (std::uint64_t i = 0; i < n_shared; ++i) {
    const f16* row = shared + i * d + o;
    __m256 v[Blocks];
    for (int j = 0; j < Blocks; ++j) v[j] = widen8(row + 8 * j);
    for (int k = 0; k < B; ++k) {
      const __m256 p = _mm256_set1_ps(widen1(q[k].probs[i]));
      for (int j = 0; j < Blocks; ++j) acc[k][j] = _mm256_fmadd_ps(v[j], p, acc[k][j]);
    }
  }
  for (int k = 0; k < B; ++k) {
    for (std::uint64_t i = n_shared; i < q[k].n; ++i) {
      const f16* row = q[k].own + i * d + o;
      const __m256 p = _mm256_set1_ps(widen1(q[k].probs[i]));
      for (int j = 0; j < Blocks; ++j)
        acc[k][j] = _mm256_fmadd_ps(widen8(row + 8 * j), p, acc[k][j]);
    }
    for (int j = 0; j < Blocks; ++j) narrow8(q[k].y + o + 8 * j, acc[k][j]);
  }
}

MATMUL_WIDE inline __m512 widen16(const f16* p) {
  return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The same with 16 outputs to a 512-bit register.
template <int B, int Blocks>
MATMUL_WIDE void wide_values_span(std::uint64_t d, std::uint64_t o, std::uint64_t n_shared,
                                  const f16* shared, const ValueQuery* q) {
  __m512 acc[B][Blocks];
  for (auto& a : acc)
    for (auto& b : a) b = _mm512_setzero_ps();
  for (std::uint64_t i = 0; i < n_shared; ++i) {
    const f16* row = shared + i * d + o;
    __m512 v[Blocks];
    for (int j = 0; j < Blocks; ++j) v[j] = widen16(row + 16 * j);
    for (int k = 0; k < B; ++k) {
      const __m512 p = _mm512_set1_ps(widen1(q[k].probs[i]));
      for (int j = 0; j < Blocks; ++j) acc[k][j] = _mm512_fmadd_ps(v[j], p, acc[k][j]);
    }
  }
  for (int k = 0; k < B; ++k) {
    for (std::uint64_t i = n_shared; i < q[k].n; ++i) {
      const f16* row = q[k].own + i * d + o;
      const __m512 p = _mm512_set1_ps(widen1(q[k].probs[i]));
      for (int j = 0; j < Blocks; ++j)
        acc[k][j] = _mm512_fmadd_ps(widen16(row + 16 * j), p, acc[k][j]);
    }
    for (int j = 0; j < Blocks; ++j) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q[k].y + o + 16 * j),
                          _mm512_maskz_cvtps_ph(0xffff, acc[k][j], _MM_FROUND_TO_NEAREST_INT));
    }
  }
}

// All outputs of B queries, in spans as wide as the registers allow: every
// output's chain of multiply-adds is as long as the rows, so the more chains
// run side by side, the sooner they end.
template <int B>
void values_of(std::uint64_t d, std::uint64_t n_shared, const f16* shared, const ValueQuery* q) {
  std::uint64_t o = 0;
  if (use_wide()) {
    constexpr int kMost = 24 / B > 8 ? 8 : 24 / B;  // 512-bit blocks per span
    while (o + 16 <= d) {
      const std::uint64_t blocks = std::min<std::uint64_t>(kMost, (d - o) / 16);
      with_count<kMost>(
          blocks, [&]<int Blocks>() { wide_values_span<B, Blocks>(d, o, n_shared, shared, q); });
      o += 16 * blocks;
    }
  }
  constexpr int kMost = 12 / B;  // 256-bit blocks per span
  while (o < d) {
    const std::uint64_t blocks = std::min<std::uint64_t>(kMost, (d - o) / 8);
    with_count<kMost>(blocks,
                      [&]<int Blocks>() { values_span<B, Blocks>(d, o, n_shared, shared, q); });
    o += 8 * blocks;
  }
}

}  // namespace

void exp_f32(std::uint64_t n, float* x) {
  if (use_wide()) {
    exp_blocks_wide(n, x);
  } else {
    exp_blocks(n, x, Exp8{});
  }
}

float finite_max_f32(std::uint64_t n, const float* x) {
  const std::uint64_t whole = n - n % 8;
  const __m256 none = _mm256_set1_ps(-INFINITY);
  __m256 best = none;
  // The maximum is exact in any order; only which zero comes first is not.
  for (std::uint64_t j = 0; j < whole; j += 8) {
    const __m256 v = _mm256_loadu_ps(x + j);
    best = _mm256_max_ps(best, _mm256_blendv_ps(none, v, finite_lanes(v)));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, best);
  float m = -INFINITY;
  for (float lane : lanes) m = std::max(m, lane);
  for (std::uint64_t j = whole; j < n; ++j) {
    if (std::isfinite(x[j]) && x[j] > m) m = x[j];
  }
  if (m == 0.0f) {
    for (std::uint64_t j = 0; j < n; ++j) {
      if (x[j] == 0.0f) return x[j];
    }
  }
  return m;
}

float exp_sum_f32(std::uint64_t n, const float* x, float m) {
  return use_wide() ? exp_sum_blocks_wide(n, x, m) : exp_sum_blocks(n, x, m, Exp8{});
}

std::uint64_t shifted_above_f32(std::uint64_t n, const float* x, float m, float l, float floor,
                                std::uint32_t* at, float* value) {
  const std::uint64_t whole = n - n % 8;
  const __m256 mv = _mm256_set1_ps(m), lv = _mm256_set1_ps(l), fv = _mm256_set1_ps(floor);
  std::uint64_t count = 0;
  alignas(32) float lanes[8];
  for (std::uint64_t j = 0; j < whole; j += 8) {
    const __m256 xv = _mm256_loadu_ps(x + j);
    const __m256 v = _mm256_sub_ps(_mm256_sub_ps(xv, mv), lv);
    const __m256 keep = _mm256_and_ps(_mm256_and_ps(finite_lanes(xv), finite_lanes(v)),
                                      _mm256_cmp_ps(v, fv, _CMP_GT_OQ));
    auto mask = static_cast<unsigned>(_mm256_movemask_ps(keep));
    if (mask == 0) continue;
    _mm256_store_ps(lanes, v);
    for (; mask != 0; mask &= mask - 1) {
      const int k = __builtin_ctz(mask);
      at[count] = static_cast<std::uint32_t>(j + k);
      value[count++] = lanes[k];
    }
  }
  for (std::uint64_t j = whole; j < n; ++j) {
    if (!std::isfinite(x[j])) continue;
    const float v = x[j] - m - l;
    if (std::isfinite(v) && v > floor) {
      at[count] = static_cast<std::uint32_t>(j);
      value[count++] = v;
    }
  }
  return count;
}

void matmul_f16(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t batch_size,
                std::uint64_t n_out_crnt, const f16* w, const f16* b, const f16* x, float* scratch,
                f16* y, bool transposed) {
  if (transposed) {
    transposed_product(n_in, n_out, batch_size, n_out_crnt, w, b, x, scratch, y);
    return;
  }
  MATMUL_CHECK(scratch == nullptr, "scratch == NULL", 178);
  if (batch_size == 1) {
    check_product_inputs(n_in, w, x);
    single_row_product(n_in, n_out_crnt, w, b, x, F16Rows{y, n_out});
    return;
  }
  MATMUL_CHECK(batch_size >= 2 && batch_size <= 16, "!\"unsupported batch size\"", 203);
  kBatchInstances[batch_size - 2](n_in, n_out, n_out_crnt, w, b, x, y);
}

void matmul_f16_widened(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t batch_size,
                        std::uint64_t n_out_crnt, const f16* w, const f16* b, const float* xs,
                        f16* y) {
  MATMUL_CHECK(batch_size >= 1 && batch_size <= 16, "!\"unsupported batch size\"", 203);
  check_alignment(w, 64);
  check_alignment(xs, 32);
  MATMUL_CHECK(n_in % 8 == 0, "n_in % 8 == 0", 128);
  if (batch_size == 1) {
    single_row_widened(n_in, n_out_crnt, w, b, xs, F16Rows{y, n_out});
    return;
  }
  kWidenedInstances[batch_size - 2](n_in, n_out, n_out_crnt, w, b, xs, y);
}

void matvec_f16_f32(std::uint64_t n_in, std::uint64_t n_out, const f16* w, const f16* b,
                    const f16* x, float* y) {
  check_product_inputs(n_in, w, x);
  single_row_product(n_in, n_out, w, b, x, F32Row{y});
}

void matvec_f16_f32_rows(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t rows, const f16* w,
                         const f16* x, float* const* y) {
  MATMUL_CHECK(rows >= 1 && rows <= kMaxQueries, "rows >= 1 && rows <= kMaxQueries", 400);
  check_product_inputs(n_in, w, x);
  if (rows == 1) {
    single_row_product(n_in, n_out, w, nullptr, x, F32Row{y[0]});
    return;
  }
  const F32RowsAt sink{y};
  with_count<kMaxQueries>(rows, [&]<int B>() {
    if constexpr (B >= 2) {
      if (use_wide()) {
        wide_product<B>(n_in, n_out, w, nullptr, F16Input{x}, sink);
      } else {
        product<B>(n_in, n_out, w, nullptr, F16Input{x}, sink);
      }
    }
  });
}

void attention_values(std::uint64_t d, std::uint64_t n_shared, const f16* shared,
                      std::span<const ValueQuery> queries) {
  MATMUL_CHECK(!queries.empty() && queries.size() <= kMaxQueries,
               "queries.len() >= 1 && queries.len() <= kMaxQueries", 401);
  MATMUL_CHECK(d % 8 == 0, "d % 8 == 0", 402);
  for (const ValueQuery& q : queries) MATMUL_CHECK(q.n >= n_shared, "q.n >= n_shared", 403);
  with_count<kMaxQueries>(queries.size(),
                          [&]<int B>() { values_of<B>(d, n_shared, shared, queries.data()); });
}

bool wide_vectors() {
  return use_wide();
}

void set_wide_vectors(bool on) {
  g_wide_off.store(!on, std::memory_order_relaxed);
}

void softmax_f16(std::uint64_t n, float* dots, float scale, f16* probs) {
  MATMUL_CHECK(n >= 1, "n >= 1", 310);
  const std::uint64_t whole = n - n % 8;
  // The maximum and the arguments eight at a time: both are exact, whatever
  // the order. The exponentials are the standard library's to the bit, eight
  // at a time; the sum keeps its order.
  __m256 vmax = _mm256_set1_ps(-INFINITY);
  // A score that is not a number is passed over, as std::max passes it over.
  for (std::uint64_t j = 0; j < whole; j += 8)
    vmax = _mm256_max_ps(_mm256_loadu_ps(dots + j), vmax);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vmax);
  float m = -INFINITY;
  for (float lane : lanes) m = std::max(m, lane);
  for (std::uint64_t j = whole; j < n; ++j) m = std::max(m, dots[j]);
  const __m256 vm = _mm256_set1_ps(m), vscale = _mm256_set1_ps(scale);
  for (std::uint64_t j = 0; j < whole; j += 8) {
    _mm256_storeu_ps(dots + j, _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(dots + j), vm), vscale));
  }
  for (std::uint64_t j = whole; j < n; ++j) dots[j] = (dots[j] - m) * scale;
  exp_f32(n, dots);
  float sum = 0.0f;
  for (std::uint64_t j = 0; j < n; ++j) sum += dots[j];
  const float r = 1.0f / sum;
  const __m256 vr = _mm256_set1_ps(r);
  for (std::uint64_t j = 0; j < whole; j += 8) {
    narrow8(probs + j, _mm256_mul_ps(_mm256_loadu_ps(dots + j), vr));
  }
  for (std::uint64_t j = whole; j < n; ++j) probs[j] = narrow1(dots[j] * r);
}

void gelu_f16(std::uint64_t n, f16* x) {
  // call_once publishes the finished table: a concurrent first caller waits
  // for it and never reads a half-built one.
  std::call_once(g_gelu_built, build_gelu_table);
  for (std::uint64_t j = 0; j < n; ++j) x[j] = g_gelu_table[x[j]];
}

void add_f16_inplace(std::uint64_t n, const f16* src, f16* dst) {
  check_alignment(src, 64);
  check_alignment(dst, 64);
  MATMUL_CHECK(n % 8 == 0, "n % 8 == 0", 274);
  add_f16(n, src, dst);
}

void add_f16(std::uint64_t n, const f16* src, f16* dst) {
  const std::uint64_t whole = n - n % 8;
  for (std::uint64_t j = 0; j < whole; j += 8) {
    narrow8(dst + j, _mm256_add_ps(widen8(src + j), widen8(dst + j)));
  }
  for (std::uint64_t j = whole; j < n; ++j) dst[j] = narrow1(widen1(src[j]) + widen1(dst[j]));
}

void layer_norm_f16(std::uint64_t n, const f16* x, f16* y, const f16* g, const f16* b,
                    const f16* scale, const f16* shift) {
  layer_norm_f16_widened(n, x, y, nullptr, g, b, scale, shift);
}

void layer_norm_f16_widened(std::uint64_t n, const f16* x, f16* y, float* yw, const f16* g,
                            const f16* b, const f16* scale, const f16* shift) {
  check_alignment(x, 64);
  check_alignment(y, 64);
  MATMUL_CHECK(n % 8 == 0, "n % 8 == 0", 295);
  if (n == 0) return;
  __m256 sum = _mm256_setzero_ps();
  for (std::uint64_t j = 0; j < n; j += 8) sum = _mm256_add_ps(sum, widen8(x + j));
  float mean = sum_lanes(sum) / static_cast<float>(n);
  __m256 vmean = _mm256_set1_ps(mean);
  __m256 sq = _mm256_setzero_ps();
  for (std::uint64_t j = 0; j < n; j += 8) {
    __m256 d = _mm256_sub_ps(widen8(x + j), vmean);
    sq = _mm256_fmadd_ps(d, d, sq);
  }
  float var = sum_lanes(sq) / static_cast<float>(n);
  double sd = std::sqrt(static_cast<double>(var) + 0.00001);
  float inv = 1.0f / static_cast<float>(sd);
  __m256 vinv = _mm256_set1_ps(inv);
  for (std::uint64_t j = 0; j < n; j += 8) {
    __m256 t = _mm256_mul_ps(_mm256_sub_ps(widen8(x + j), vmean), vinv);
    __m256 gain = _mm256_add_ps(widen8(g + j), widen8(scale + j));
    __m256 bias = _mm256_add_ps(widen8(b + j), widen8(shift + j));
    const __m128i h = _mm256_cvtps_ph(_mm256_fmadd_ps(t, gain, bias), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j), h);
    if (yw != nullptr) _mm256_storeu_ps(yw + j, _mm256_cvtph_ps(h));
  }
}

void f16_to_f32(std::uint64_t n, const f16* src, float* dst) {
  check_alignment(src, 64);
  check_alignment(dst, 64);
  widen_f16(n, src, dst);
}

void widen_f16(std::uint64_t n, const f16* src, float* dst) {
  const std::uint64_t whole = n - n % 8;
  for (std::uint64_t j = 0; j < whole; j += 8) _mm256_storeu_ps(dst + j, widen8(src + j));
  for (std::uint64_t j = whole; j < n; ++j) dst[j] = widen1(src[j]);
}

}  // namespace matmul

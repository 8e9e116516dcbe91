#include "dive/matmul/matmul.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

// Where a finished dot product goes: fp16 rows n_out apart, or single precision.
struct F16Rows {
  f16* y;
  std::uint64_t n_out;
  void put(std::uint64_t k, std::uint64_t o, float s) const { y[k * n_out + o] = narrow1(s); }
};
struct F32Row {
  float* y;
  void put(std::uint64_t, std::uint64_t o, float s) const { y[o] = s; }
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

// R output rows (from o) against G input rows (from k): each of the R x G
// products keeps its own 8-lane accumulator and sees its blocks in order, so
// the tiling changes the speed, never the result. Each weight block is
// widened once per tile and feeds G fused multiply-adds.
// With Ahead, the weight rows kAheadRows further on are fetched into the
// cache while this tile runs: the first input group of a tile streams its
// weights from memory, the later groups find them in the cache.
constexpr std::uint64_t kAheadRows = 16;

template <int R, int G, bool Ahead, typename Input, typename Sink>
inline void tile(std::uint64_t n_in, std::uint64_t o, std::uint64_t k, std::uint64_t n_out_crnt,
                 const f16* w, const f16* b, const Input& in, const Sink& sink) {
  __m256 acc[R][G];
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
  const f16* wr = w + o * n_in;
  const std::uint64_t xk = k * n_in;
  const bool ahead = Ahead && o + kAheadRows + R <= n_out_crnt;
  const f16* next = wr + kAheadRows * n_in;
  for (std::uint64_t t = 0; t < n_in; t += 8) {
    if (ahead && t % 32 == 0) {
      for (int r = 0; r < R; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(next + r * n_in + t), _MM_HINT_T0);
    }
    __m256 wv[R];
    for (int r = 0; r < R; ++r) wv[r] = widen8(wr + r * n_in + t);
    for (int g = 0; g < G; ++g) {
      __m256 xv = in.load(xk + g * n_in + t);
      for (int r = 0; r < R; ++r) acc[r][g] = _mm256_fmadd_ps(wv[r], xv, acc[r][g]);
    }
  }
  for (int r = 0; r < R; ++r) {
    std::uint64_t out_i = o + r;
    float bias = b != nullptr ? widen1(b[out_i]) : 0.0f;
    for (int g = 0; g < G; ++g) {
      float s = sum_lanes(acc[r][g]);
      if (b != nullptr) s += bias;
      MATMUL_CHECK(out_i < n_out_crnt, "out_i < n_out_crnt", 142);
      sink.put(k + g, out_i, s);
    }
  }
}

// All G-row groups of a batch of B rows for the R output rows from o.
template <int B, int R, int G, typename Input, typename Sink>
inline void row_tile(std::uint64_t n_in, std::uint64_t o, std::uint64_t n_out_crnt, const f16* w,
                     const f16* b, const Input& in, const Sink& sink) {
  constexpr int kFull = B / G;
  constexpr int kRest = B % G;
  if constexpr (kFull > 0) tile<R, G, true>(n_in, o, 0, n_out_crnt, w, b, in, sink);
  for (int q = 1; q < kFull; ++q) tile<R, G, false>(n_in, o, q * G, n_out_crnt, w, b, in, sink);
  if constexpr (kRest > 0) {
    tile<R, kRest, kFull == 0>(n_in, o, kFull * G, n_out_crnt, w, b, in, sink);
  }
}

// Tile shapes: enough independent accumulators to hide the fused
// multiply-add latency, few enough to stay in the 16 vector registers.
template <int B>
struct Shape {
  static constexpr int kRows = B == 1 ? 4 : (B == 2 ? 4 : 3);
  static constexpr int kGroup = B <= 4 ? B : 4;
};

template <int B, typename Input, typename Sink>
void product(std::uint64_t n_in, std::uint64_t n_out_crnt, const f16* w, const f16* b,
             const Input& in, const Sink& sink) {
  if (n_in == 0) return;
  constexpr int R = Shape<B>::kRows;
  constexpr int G = Shape<B>::kGroup;
  std::uint64_t o = 0;
  for (; o + R <= n_out_crnt; o += R) row_tile<B, R, G>(n_in, o, n_out_crnt, w, b, in, sink);
  for (; o < n_out_crnt; ++o) row_tile<B, 1, G>(n_in, o, n_out_crnt, w, b, in, sink);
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
        _mm_prefetch(reinterpret_cast<const char*>(next + r * n_in + t), _MM_HINT_T0);
    }
    __m256 xv = _mm256_load_ps(xs + t);
    for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(widen8(wr + r * n_in + t), xv, acc[r]);
  }
  for (int r = 0; r < R; ++r) {
    std::uint64_t out_i = o + r;
    float s = sum_lanes(acc[r]);
    if (b != nullptr) s += widen1(b[out_i]);
    MATMUL_CHECK(out_i < n_out_crnt, "out_i < n_out_crnt", 142);
    sink.put(0, out_i, s);
  }
}

// One widened input row against the rows of w, R of them side by side.
template <typename Sink>
void single_row_widened(std::uint64_t n_in, std::uint64_t n_out_crnt, const f16* w, const f16* b,
                        const float* xs, const Sink& sink) {
  if (n_in == 0) return;
  constexpr int R = 16;
  std::uint64_t o = 0;
  for (; o + R <= n_out_crnt; o += R) single_row_tile<R>(n_in, o, n_out_crnt, w, b, xs, sink);
  for (; o < n_out_crnt; ++o) single_row_tile<1>(n_in, o, n_out_crnt, w, b, xs, sink);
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

// The normal product for exactly B input rows.
template <int B>
void matmul_f16_batch(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t n_out_crnt,
                      const f16* w, const f16* b, const f16* x, f16* y) {
  check_product_inputs(n_in, w, x);
  product<B>(n_in, n_out_crnt, w, b, F16Input{x}, F16Rows{y, n_out});
}

// The same for rows widened beforehand.
template <int B>
void widened_batch(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t n_out_crnt, const f16* w,
                   const f16* b, const float* xs, f16* y) {
  product<B>(n_in, n_out_crnt, w, b, F32Input{xs}, F16Rows{y, n_out});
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
  // Up to four blocks of 8 outputs stay in registers while the inputs run in
  // order; each output still accumulates its inputs one after another.
  constexpr std::uint64_t kSpan = 32;
  for (std::uint64_t o0 = 0; o0 < n_out; o0 += kSpan) {
    std::uint64_t blocks = std::min<std::uint64_t>(kSpan, n_out - o0) / 8;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    for (std::uint64_t i = 0; i < n_in; ++i) {
      __m256 xi = _mm256_set1_ps(widen1(x[i]));
      const f16* row = w + i * n_out + o0;
      for (std::uint64_t q = 0; q < blocks; ++q) {
        acc[q] = _mm256_fmadd_ps(widen8(row + 8 * q), xi, acc[q]);
      }
    }
    for (std::uint64_t q = 0; q < blocks; ++q) {
      _mm256_storeu_ps(scratch + o0 + 8 * q, acc[q]);
      narrow8(y + o0 + 8 * q, acc[q]);
    }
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

}  // namespace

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
  for (std::uint64_t j = 0; j < n; j += 8) {
    narrow8(dst + j, _mm256_add_ps(widen8(src + j), widen8(dst + j)));
  }
}

void layer_norm_f16(std::uint64_t n, const f16* x, f16* y, const f16* g, const f16* b,
                    const f16* scale, const f16* shift) {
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
    narrow8(y + j, _mm256_fmadd_ps(t, gain, bias));
  }
}

void f16_to_f32(std::uint64_t n, const f16* src, float* dst) {
  check_alignment(src, 64);
  check_alignment(dst, 64);
  std::uint64_t whole = n - n % 8;
  for (std::uint64_t j = 0; j < whole; j += 8) _mm256_store_ps(dst + j, widen8(src + j));
  for (std::uint64_t j = whole; j < n; ++j) dst[j] = widen1(src[j]);
}

}  // namespace matmul

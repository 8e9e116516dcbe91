/*
 * Computes matrix products, softmax, GELU, element-wise addition, layer normalisation and
 * fp16-to-float widening one value at a time. Each fp16 input is converted to float, accumulated
 * in float with fused multiply-adds, and rounded to fp16 once per output. Dot products and the
 * layer-norm sums use one fixed accumulation order: eight lane accumulators fed in blocks of eight
 * elements, then summed from lane 0 to lane 7. Results therefore depend on that order as well as
 * on the values. The functions share no state, and callers supply every buffer.
 */
#include "dive/matmul/reference.h"

#include <algorithm>
#include <cmath>

#include "dive/matmul/fp16.h"

namespace matmul::reference {
namespace {

// Adds lanes 0 through 7 left to right; changing this order changes the rounding of every dot
// product and layer-norm sum built on it.
float sum_lanes(const float (&lanes)[8]) {
  float s = 0.0f;
  for (float lane : lanes) s += lane;
  return s;
}

// One output row against one input row: eight lane accumulators, one fused
// multiply-add per element, then the lanes summed in order.
float dot_row(std::uint64_t n_in, const f16* w, const f16* x) {
  // Element 8·t+j goes to lane j, so with n_in = 16 lane 3 accumulates elements 3 and 11; each fma
  // rounds once per step.
  float acc[8] = {};
  for (std::uint64_t t = 0; t < n_in / 8; ++t) {
    for (int j = 0; j < 8; ++j) {
      acc[j] = std::fma(fp16_to_float(w[8 * t + j]), fp16_to_float(x[8 * t + j]), acc[j]);
    }
  }
  return sum_lanes(acc);
}

}  // namespace

void matmul_f16(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t batch_size,
                std::uint64_t n_out_crnt, const f16* w, const f16* b, const f16* x, float* scratch,
                f16* y, bool transposed) {
  // Transposed path: w is n_in rows of n_out weights and x is a single row. scratch must hold
  // n_out floats, and each output is rounded to fp16 only after all n_in terms are in.
  if (transposed) {
    for (std::uint64_t o = 0; o < n_out; ++o) scratch[o] = 0.0f;
    for (std::uint64_t i = 0; i < n_in; ++i) {
      float xi = fp16_to_float(x[i]);
      for (std::uint64_t o = 0; o < n_out; ++o) {
        scratch[o] = std::fma(fp16_to_float(w[i * n_out + o]), xi, scratch[o]);
      }
    }
    for (std::uint64_t o = 0; o < n_out; ++o) y[o] = float_to_fp16(scratch[o]);
    return;
  }
  // With no inputs the function returns before writing anything to y.
  if (n_in == 0) return;
  // w holds n_out_crnt rows of n_in weights and x holds batch_size rows. Rows of y are n_out wide
  // and only the first n_out_crnt columns are written, so n_out = 6, k = 1, o = 2 lands in y[8]. A
  // null b means no bias; otherwise the bias is added after the dot product.
  for (std::uint64_t o = 0; o < n_out_crnt; ++o) {
    for (std::uint64_t k = 0; k < batch_size; ++k) {
      float s = dot_row(n_in, w + o * n_in, x + k * n_in);
      if (b != nullptr) s += fp16_to_float(b[o]);
      y[k * n_out + o] = float_to_fp16(s);
    }
  }
}

void matvec_f16_f32(std::uint64_t n_in, std::uint64_t n_out, const f16* w, const f16* b,
                    const f16* x, float* y) {
  // Same row product as the non-transposed matmul for a single x, but the biased sum stays float;
  // nothing is written when n_in is 0.
  if (n_in == 0) return;
  for (std::uint64_t o = 0; o < n_out; ++o) {
    float s = dot_row(n_in, w + o * n_in, x);
    if (b != nullptr) s += fp16_to_float(b[o]);
    y[o] = s;
  }
}

void softmax_f16(std::uint64_t n, float* dots, float scale, f16* probs) {
  // Subtracting the maximum keeps every exponent at or below 0 for a positive scale, and dots is
  // overwritten with the exponentials. Example: dots {1, 2} with scale 1 give exp(-1) ≈ 0.368 and
  // 1, a sum of ≈ 1.368, and probs ≈ 0.269 and 0.731.
  float m = -INFINITY;
  for (std::uint64_t j = 0; j < n; ++j) m = std::max(m, dots[j]);
  float sum = 0.0f;
  for (std::uint64_t j = 0; j < n; ++j) {
    float e = std::exp((dots[j] - m) * scale);
    dots[j] = e;
    sum += e;
  }
  float r = 1.0f / sum;
  for (std::uint64_t j = 0; j < n; ++j) probs[j] = float_to_fp16(dots[j] * r);
}

f16 gelu(f16 x) {
  float v = fp16_to_float(x);
  // Tanh form 0.5·v·(1 + tanh(0.7978846·(v + 0.044715·v³))). v³ is formed as v·(v·v) and the inner
  // sum as one fma. tanh and the last product are taken in double, with 1 + t rounded to float in
  // between.
  float c = v * (v * v);
  c = std::fma(0.044715f, c, v);
  c = c * 0.7978846f;
  double t = std::tanh(static_cast<double>(c));
  auto u = static_cast<float>(1.0 + t);
  auto r = static_cast<float>((0.5 * static_cast<double>(v)) * static_cast<double>(u));
  return float_to_fp16(r);
}

void gelu_f16(std::uint64_t n, f16* x) {
  for (std::uint64_t j = 0; j < n; ++j) x[j] = gelu(x[j]);
}

void add_f16_inplace(std::uint64_t n, const f16* src, f16* dst) {
  for (std::uint64_t j = 0; j < n; ++j) {
    // Element j of src is read before element j of dst is written, and the float sum is rounded to
    // fp16 once.
    dst[j] = float_to_fp16(fp16_to_float(src[j]) + fp16_to_float(dst[j]));
  }
}

void layer_norm_f16(std::uint64_t n, const f16* x, f16* y, const f16* g, const f16* b,
                    const f16* scale, const f16* shift) {
  if (n == 0) return;
  // The mean and variance use the same blocked eight-lane order as dot_row; the variance is a
  // second pass over x once the mean is known.
  float lanes[8] = {};
  for (std::uint64_t t = 0; t < n / 8; ++t) {
    for (int j = 0; j < 8; ++j) lanes[j] += fp16_to_float(x[8 * t + j]);
  }
  float mean = sum_lanes(lanes) / static_cast<float>(n);
  float sq[8] = {};
  for (std::uint64_t t = 0; t < n / 8; ++t) {
    for (int j = 0; j < 8; ++j) {
      float d = fp16_to_float(x[8 * t + j]) - mean;
      sq[j] = std::fma(d, d, sq[j]);
    }
  }
  float var = sum_lanes(sq) / static_cast<float>(n);
  // The square root is taken in double with 0.00001 added to the variance, so a constant row (var
  // 0) gives inv ≈ 316 instead of a division by zero.
  double sd = std::sqrt(static_cast<double>(var) + 0.00001);
  float inv = 1.0f / static_cast<float>(sd);
  for (std::uint64_t j = 0; j < n; ++j) {
    float t = (fp16_to_float(x[j]) - mean) * inv;
    // Gain and bias are each the sum of two vectors, g + scale and b + shift, applied with one fma
    // per element.
    float gain = fp16_to_float(g[j]) + fp16_to_float(scale[j]);
    float bias = fp16_to_float(b[j]) + fp16_to_float(shift[j]);
    y[j] = float_to_fp16(std::fma(t, gain, bias));
  }
}

void f16_to_f32(std::uint64_t n, const f16* src, float* dst) {
  // Every fp16 value is exactly representable in float, so this widening loses nothing.
  for (std::uint64_t j = 0; j < n; ++j) dst[j] = fp16_to_float(src[j]);
}

}  // namespace matmul::reference

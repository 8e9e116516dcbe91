#pragma once
// Scalar references of the vector kernels: the same arithmetic in the same
// order, one value at a time, with the portable fp16 conversions. The tests
// hold every vector kernel to these bit for bit. They check no preconditions.

#include <cstdint>

#include "dive/aligned/aligned_vec.h"

namespace matmul::reference {

using aligned::f16;

void matmul_f16(std::uint64_t n_in, std::uint64_t n_out, std::uint64_t batch_size,
                std::uint64_t n_out_crnt, const f16* w, const f16* b, const f16* x, float* scratch,
                f16* y, bool transposed);
void matvec_f16_f32(std::uint64_t n_in, std::uint64_t n_out, const f16* w, const f16* b,
                    const f16* x, float* y);
void softmax_f16(std::uint64_t n, float* dots, float scale, f16* probs);
// GELU of one fp16 value, computed the way the table entries are.
f16 gelu(f16 x);
void gelu_f16(std::uint64_t n, f16* x);
void add_f16_inplace(std::uint64_t n, const f16* src, f16* dst);
void layer_norm_f16(std::uint64_t n, const f16* x, f16* y, const f16* g, const f16* b,
                    const f16* scale, const f16* shift);
void f16_to_f32(std::uint64_t n, const f16* src, float* dst);

}  // namespace matmul::reference

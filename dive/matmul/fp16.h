#pragma once
// Portable conversions between fp16 words and single precision, written in
// plain integer arithmetic so that they run on any x86-64 (and serve as the
// reference for the processor's conversion instructions). Narrowing rounds to
// nearest, ties to even; values beyond the fp16 range become infinities; a NaN
// stays a NaN with its quiet bit set and its payload truncated, as the
// hardware does.

#include <bit>
#include <cstdint>

#include "dive/aligned/aligned_vec.h"

namespace matmul {

using aligned::f16;

inline float fp16_to_float(f16 h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  if (exp == 0x1f) {
    // Infinity, or NaN with its payload kept and the quiet bit set.
    return std::bit_cast<float>(sign | 0x7f800000u | (mant != 0 ? 0x400000u : 0u) | (mant << 13));
  }
  if (exp == 0) {
    if (mant == 0) return std::bit_cast<float>(sign);
    // Subnormal: shift the leading one up to the implicit bit.
    int shift = 0;
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      ++shift;
    }
    mant &= 0x3ffu;
    return std::bit_cast<float>(sign | static_cast<std::uint32_t>(113 - shift) << 23 |
                                (mant << 13));
  }
  return std::bit_cast<float>(sign | (exp + 112) << 23 | (mant << 13));
}

inline f16 float_to_fp16(float f) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  std::uint32_t ax = x & 0x7fffffffu;
  if (ax > 0x7f800000u) return sign | 0x7e00u | ((ax >> 13) & 0x3ffu);
  // 65520 and above round to infinity (65520 is the tie above 65504).
  if (ax >= 0x477ff000u) return sign | 0x7c00u;
  std::uint32_t exp = ax >> 23;
  if (exp < 113) {
    // The result is subnormal (or zero): units of 2^-24.
    if (exp == 0) return sign;
    std::uint32_t mant = (ax & 0x7fffffu) | 0x800000u;
    std::uint32_t shift = 126 - exp;
    if (shift >= 25) return sign;
    std::uint32_t q = mant >> shift;
    std::uint32_t rem = mant & ((1u << shift) - 1);
    std::uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (q & 1u))) ++q;
    return static_cast<f16>(sign | q);
  }
  std::uint32_t q = ((exp - 112) << 10) | ((ax & 0x7fffffu) >> 13);
  std::uint32_t rem = ax & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (q & 1u))) ++q;
  return static_cast<f16>(sign | q);
}

}  // namespace matmul

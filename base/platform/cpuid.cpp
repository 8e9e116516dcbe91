#include "base/platform/cpuid.h"

#include <cpuid.h>

#include <cstdint>

namespace platform {
namespace {

// Bits of CPUID leaf 1, ECX.
constexpr uint32_t kFmaBit = 1u << 12;
constexpr uint32_t kOsxsaveBit = 1u << 27;
constexpr uint32_t kAvxBit = 1u << 28;
constexpr uint32_t kF16cBit = 1u << 29;
// Bit of CPUID leaf 7, sub-leaf 0, EBX.
constexpr uint32_t kAvx2Bit = 1u << 5;
// XCR0: the SSE and AVX register states.
constexpr uint64_t kXmmYmmState = 0x6;

uint64_t read_xcr0() {
  uint32_t eax = 0;
  uint32_t edx = 0;
  // xgetbv with ECX = 0, written as bytes so that no -mxsave flag is needed.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

}  // namespace

CpuFeatures detect_cpu_features() {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  const uint32_t leaf1_ecx = ecx;
  const bool os_saves_ymm =
      (leaf1_ecx & kOsxsaveBit) != 0 && (read_xcr0() & kXmmYmmState) == kXmmYmmState;
  if (!os_saves_ymm) return features;
  features.avx = (leaf1_ecx & kAvxBit) != 0;
  features.fma = (leaf1_ecx & kFmaBit) != 0;
  features.f16c = (leaf1_ecx & kF16cBit) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    features.avx2 = (ebx & kAvx2Bit) != 0;
  }
  return features;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect_cpu_features();
  return features;
}

}  // namespace platform

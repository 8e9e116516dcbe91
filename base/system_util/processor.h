#pragma once
// What the processor says of itself through CPUID: the FMA, AVX and AVX2
// flags as it reports them (whether or not the operating system lets them
// run) and the hypervisor it runs under.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace system_util {

struct CpuidRegisters {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
// One CPUID query: leaf and sub-leaf.
using Cpuid = std::function<CpuidRegisters(std::uint32_t leaf, std::uint32_t subleaf)>;

// The instruction itself.
CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf);

enum class HypervisorKind {
  Xen,
  VMware,
  HyperV,
  KVM,
  VirtualBox,
  QEMU,
  Bhyve,
  QNX,
  ACRN,
  Unknown,
  None
};

struct ProcessorFacts {
  // Absent when the processor does not report its feature flags.
  std::optional<bool> fma, avx, avx2, hypervisor_present;
  HypervisorKind hypervisor = HypervisorKind::None;
  // EBX, ECX, EDX of leaf 0x40000000 for an unrecognised hypervisor.
  std::array<std::uint32_t, 3> signature{};
};

ProcessorFacts processor_facts(const Cpuid& query);
// This processor's, asked once per process.
const ProcessorFacts& processor_facts();

// "KVM", "HyperV", ..., "None", or "Unknown:<ebx>:<ecx>:<edx>" in decimal.
std::string hypervisor_text(const ProcessorFacts& facts);

}  // namespace system_util

/*
 * Asks CPUID, either the real instruction or an injected function, for the FMA, AVX and AVX2 flags
 * and for the hypervisor. processor_facts reads the highest basic leaf from leaf 0 and the flags
 * from leaves 1 and 7. Only when leaf 1's hypervisor bit is set does it read the vendor leaf
 * 0x40000000, whose twelve signature bytes kind_of matches against kSignatures. The overload
 * without arguments keeps the real processor's answer in a function-local static, and
 * hypervisor_text turns any result into text.
 */
#include "base/system_util/processor.h"

#include <cpuid.h>

#include <cstring>
#include <string_view>

namespace system_util {
namespace {

constexpr std::uint32_t kHypervisorLeaf = 0x40000000;

struct Signature {
  std::string_view bytes;  // 12 bytes: EBX, ECX, EDX as characters
  HypervisorKind kind;
};

// Signatures shorter than 12 characters end in zero bytes.
constexpr Signature kSignatures[] = {
    {std::string_view("XenVMMXenVMM", 12), HypervisorKind::Xen},
    {std::string_view("VMwareVMware", 12), HypervisorKind::VMware},
    {std::string_view("Microsoft Hv", 12), HypervisorKind::HyperV},
    {std::string_view("KVMKVMKVM\0\0\0", 12), HypervisorKind::KVM},
    {std::string_view("VBoxVBoxVBox", 12), HypervisorKind::VirtualBox},
    {std::string_view("TCGTCGTCGTCG", 12), HypervisorKind::QEMU},
    {std::string_view("bhyve bhyve ", 12), HypervisorKind::Bhyve},
    {std::string_view("BHyVE BHyVE ", 12), HypervisorKind::Bhyve},
    {std::string_view("QNXQVMBSQG\0\0", 12), HypervisorKind::QNX},
    {std::string_view("ACRNACRNACRN", 12), HypervisorKind::ACRN},
};

bool bit(std::uint32_t value, int n) {
  return ((value >> n) & 1u) != 0;
}

// The registers are copied in EBX, ECX, EDX order as raw memory, so their bytes line up with the
// table's text. All 12 bytes must match, so a known EBX with a different rest falls to Unknown.
// The signature array is written only in that Unknown case.
HypervisorKind kind_of(const CpuidRegisters& leaf, std::array<std::uint32_t, 3>& signature) {
  char bytes[12];
  std::memcpy(bytes, &leaf.ebx, 4);
  std::memcpy(bytes + 4, &leaf.ecx, 4);
  std::memcpy(bytes + 8, &leaf.edx, 4);
  for (const auto& known : kSignatures) {
    if (std::string_view(bytes, 12) == known.bytes) return known.kind;
  }
  signature = {leaf.ebx, leaf.ecx, leaf.edx};
  return HypervisorKind::Unknown;
}

}  // namespace

CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  CpuidRegisters r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

ProcessorFacts processor_facts(const Cpuid& query) {
  ProcessorFacts facts;
  // Leaf 0's EAX is the highest basic leaf. Zero means there are no feature leaves, and every flag
  // stays absent.
  const std::uint32_t highest = query(0, 0).eax;
  if (highest == 0) return facts;
  const CpuidRegisters leaf1 = query(1, 0);
  facts.fma = bit(leaf1.ecx, 12);
  facts.avx = bit(leaf1.ecx, 28);
  facts.hypervisor_present = bit(leaf1.ecx, 31);
  // Leaf 7 is asked only when it exists; otherwise avx2 stays absent. For example, a highest leaf
  // of 6 reports FMA and AVX but not AVX2.
  if (highest >= 7) facts.avx2 = bit(query(7, 0).ebx, 5);
  if (!*facts.hypervisor_present) return facts;
  const CpuidRegisters vendor = query(kHypervisorLeaf, 0);
  // An EAX of 0 means there is no vendor leaf, so the kind stays None even though the bit is set.
  if (vendor.eax == 0) return facts;
  facts.hypervisor = kind_of(vendor, facts.signature);
  return facts;
}

const ProcessorFacts& processor_facts() {
  // Computed on the first call; the language makes the initialisation of a local static happen
  // once, even across threads.
  static const ProcessorFacts facts = processor_facts(cpuid);
  return facts;
}

std::string hypervisor_text(const ProcessorFacts& facts) {
  switch (facts.hypervisor) {
    case HypervisorKind::Xen: return "Xen";
    case HypervisorKind::VMware: return "VMware";
    case HypervisorKind::HyperV: return "HyperV";
    case HypervisorKind::KVM: return "KVM";
    case HypervisorKind::VirtualBox: return "VirtualBox";
    case HypervisorKind::QEMU: return "QEMU";
    case HypervisorKind::Bhyve: return "Bhyve";
    case HypervisorKind::QNX: return "QNX";
    case HypervisorKind::ACRN: return "ACRN";
    case HypervisorKind::None: return "None";
    case HypervisorKind::Unknown: break;
  }
  // Reached only for Unknown, which prints the three saved registers in decimal.
  return "Unknown:" + std::to_string(facts.signature[0]) + ":" +
         std::to_string(facts.signature[1]) + ":" + std::to_string(facts.signature[2]);
}

}  // namespace system_util

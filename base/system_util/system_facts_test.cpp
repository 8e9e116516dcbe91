/*
 * Tests the system facts in three ways. Parsers run against tables of crafted text. The /proc and
 * meminfo readers run against files written to a temporary directory and against the running
 * system. processor_facts runs against a fake processor from fake_cpu, so the CPUID cases do not
 * depend on the host's processor. The real-system checks compare results with the same calls the
 * code relies on: uname, getppid and sysconf.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/system_util/machine.h"
#include "base/system_util/memory_status.h"
#include "base/system_util/process_tree.h"
#include "base/system_util/processor.h"
#include "base/test_support/temp_dir.h"

namespace system_util {
namespace {

TEST(ProcessTree, StatLineParentTable) {
  struct Case {
    const char* stat;
    std::optional<std::uint32_t> parent;
  };
  // "4242 (short) S" has no field after the state, so parse_number sees an empty field. "-3" is
  // not a valid unsigned 32-bit number. An empty line has no ')'.
  const Case cases[] = {
      {"4242 (Corvane-dive-l) S 17 4242 17 0 -1 4194560 10", 17},
      // A command name may hold blanks and parentheses: fields count from the last ")".
      {"4242 (a) b (c) R 99 1 1 0", 99},
      {"4242 (x y z) S 1 4242", 1},
      // 0: started by the kernel, no parent process.
      {"1 (init) S 0 1 1 0", std::nullopt},
      {"4242 (broken", std::nullopt},
      {"4242 (short) S", std::nullopt},
      {"4242 (bad) S -3 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stat_parent(c.stat), c.parent) << c.stat;
}

TEST(ProcessTree, ParentAndGrandparentFromAProcTreeAndFromTheRealOne) {
  // The fake tree chains 300 to 200 to 100. Process 100 has no directory, so reading its stat
  // fails.
  test_support::TempDir proc("proc");
  std::filesystem::create_directories(proc / "300");
  std::filesystem::create_directories(proc / "200");
  test_support::write_file(proc / "300" / "stat", "300 (engine) S 200 300 0\n");
  test_support::write_file(proc / "200" / "stat", "200 (editor) S 100 200 0\n");
  test_support::write_file(proc / "300" / "statm", "5000 1234 300 1 0 800 0\n");
  EXPECT_EQ(parent_process_id(300, proc.path()), 200u);
  EXPECT_EQ(parent_process_id(200, proc.path()), 100u);
  EXPECT_EQ(parent_process_id(100, proc.path()), std::nullopt);  // gone
  // The statm's second field is 1234 pages. process_resident_bytes scales it by the real page size
  // from sysconf, and the expectation does the same.
  EXPECT_EQ(process_resident_bytes(300, proc.path()),
            1234u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  // Process 200 has a stat file but no statm.
  EXPECT_EQ(process_resident_bytes(200, proc.path()), std::nullopt);

  const auto self = static_cast<std::uint32_t>(getpid());
  // With the default "/proc", the real parent must agree with getppid.
  EXPECT_EQ(parent_process_id(self), static_cast<std::uint32_t>(getppid()));
  EXPECT_GT(process_resident_bytes(self).value_or(0), 0u);
}

TEST(MemoryStatus, MeminfoTable) {
  const std::string good =
      "MemTotal:       16318436 kB\nMemFree:         1000000 kB\nMemAvailable:   9000000 kB\n";
  auto parsed = parse_meminfo(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->total_bytes, 16318436ull * 1024);
  EXPECT_EQ(parsed->available_bytes, 9000000ull * 1024);
  // Free memory is not available memory: MemAvailable must be there.
  EXPECT_FALSE(parse_meminfo("MemTotal: 10 kB\nMemFree: 5 kB\n"));
  // A unit other than kB fails the total line, so the whole text is rejected.
  EXPECT_FALSE(parse_meminfo("MemTotal: 10 MB\nMemAvailable: 5 kB\n"));
  // "MemTotalX" does not match, so the total is missing.
  EXPECT_FALSE(parse_meminfo("MemTotalX: 10 kB\nMemAvailable: 5 kB\n"));
  EXPECT_FALSE(parse_meminfo(""));

  test_support::TempDir dir("meminfo");
  test_support::write_file(dir / "meminfo", good);
  EXPECT_EQ(memory_status(dir / "meminfo")->total_bytes, 16318436ull * 1024);
  // An unreadable file falls back on sysinfo.
  auto fallback = memory_status(dir / "missing");
  ASSERT_TRUE(fallback);
  EXPECT_GT(fallback->total_bytes, 0u);
  // The fallback reports free RAM as available, and free RAM is expected not to exceed the total.
  EXPECT_GE(fallback->total_bytes, fallback->available_bytes);
  EXPECT_GE(processor_count(), 1u);
}

TEST(Machine, WslReleaseTable) {
  const std::map<std::string, bool> cases = {
      {"4.4.0-19041-Microsoft", true},
      {"5.15.90.1-microsoft-standard-WSL2", true},
      {"6.1.0-18-amd64", false},
      {"", false},
  };
  // The older capitalised marker and the newer lowercase one both count. An ordinary kernel
  // release and an empty string do not.
  for (const auto& [release, wsl] : cases) EXPECT_EQ(is_wsl_release(release), wsl) << release;
}

TEST(Machine, FileStemTable) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"/opt/corvane/Corvane-dive-local", "Corvane-dive-local"},
      {"/opt/corvane/Corvane-dive-local.exe", "Corvane-dive-local"},
      {"/opt/a.b.c", "a.b"},
      {"/opt/.hidden", ".hidden"},
      {"/opt/name.", "name"},
      {"..", ".."},
      {"/opt/", std::nullopt},
      {"", std::nullopt},
  };
  // Only the last extension is removed. A name whose only dot comes first keeps it, a trailing dot
  // leaves the bare name, and a path ending in '/' or an empty path has no file name.
  for (const auto& [path, stem] : cases) EXPECT_EQ(file_stem(path), stem) << path;
}

TEST(Machine, HostNameAndReleaseAreTheKernelsOwn) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  // host_name must give the node name that uname reports, byte for byte.
  EXPECT_EQ(host_name(), std::string(names.nodename));
  auto release = kernel_release();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->system, "Linux");
  EXPECT_EQ(release->release, std::string(names.release));
  // The loopback adapter has a link-layer address of zeros.
  const auto addresses = hardware_addresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), HardwareAddress{}), addresses.end());
}

// A processor that answers from a table of leaves.
Cpuid fake_cpu(std::map<std::uint32_t, CpuidRegisters> leaves) {
  // A leaf missing from the table answers all zeros, as if the processor lacked it. The sub-leaf
  // is ignored.
  return [leaves = std::move(leaves)](std::uint32_t leaf, std::uint32_t) {
    auto it = leaves.find(leaf);
    return it == leaves.end() ? CpuidRegisters{} : it->second;
  };
}

// EBX, ECX, EDX of a 12-byte signature.
CpuidRegisters vendor(std::string_view signature, std::uint32_t eax = 0x40000010) {
  CpuidRegisters r{eax, 0, 0, 0};
  char bytes[12] = {};
  // A shorter signature is padded with zero bytes, matching the table's trailing zeros. A longer
  // one is cut at 12.
  std::memcpy(bytes, signature.data(), std::min<std::size_t>(signature.size(), 12));
  std::memcpy(&r.ebx, bytes, 4);
  std::memcpy(&r.ecx, bytes + 4, 4);
  std::memcpy(&r.edx, bytes + 8, 4);
  return r;
}

// The bit positions that processor_facts reads: FMA, AVX and the hypervisor bit in leaf 1's ECX,
// and AVX2 in leaf 7's EBX.
constexpr std::uint32_t kFma = 1u << 12, kAvx = 1u << 28, kHv = 1u << 31, kAvx2 = 1u << 5;

TEST(Processor, HypervisorSignatureTable) {
  struct Case {
    std::string_view signature;
    std::string text;
  };
  const Case cases[] = {
      {std::string_view("XenVMMXenVMM", 12), "Xen"},
      {std::string_view("VMwareVMware", 12), "VMware"},
      {std::string_view("Microsoft Hv", 12), "HyperV"},
      {std::string_view("KVMKVMKVM\0\0\0", 12), "KVM"},
      {std::string_view("VBoxVBoxVBox", 12), "VirtualBox"},
      {std::string_view("TCGTCGTCGTCG", 12), "QEMU"},
      {std::string_view("bhyve bhyve ", 12), "Bhyve"},
      {std::string_view("BHyVE BHyVE ", 12), "Bhyve"},
      {std::string_view("QNXQVMBSQG\0\0", 12), "QNX"},
      {std::string_view("ACRNACRNACRN", 12), "ACRN"},
      // A known EBX with a different rest is not that hypervisor.
      {std::string_view("KVMKVMKVMKVM", 12), "Unknown:1263359563:1447775574:1297501005"},
      {std::string_view("Microsoft Xx", 12), "Unknown:1919117645:1718580079:2019041396"},
  };
  for (const auto& c : cases) {
    // A highest leaf of 7 plus the hypervisor bit means every case reaches the vendor leaf. A
    // vendor EAX other than zero means the signature is compared.
    auto facts = processor_facts(
        fake_cpu({{0, {7}}, {1, {0, 0, kHv, 0}}, {0x40000000, vendor(c.signature)}}));
    EXPECT_EQ(facts.hypervisor_present, true);
    EXPECT_EQ(hypervisor_text(facts), c.text) << c.signature;
  }
}

TEST(Processor, FeatureFlagTable) {
  // No feature leaves at all: nothing reported.
  auto none = processor_facts(fake_cpu({{0, {0}}}));
  EXPECT_EQ(none.fma, std::nullopt);
  EXPECT_EQ(none.avx, std::nullopt);
  EXPECT_EQ(none.avx2, std::nullopt);
  EXPECT_EQ(none.hypervisor_present, std::nullopt);
  EXPECT_EQ(hypervisor_text(none), "None");

  // Highest basic leaf below 7: AVX2 not reported, FMA and AVX are.
  auto old = processor_facts(fake_cpu({{0, {6}}, {1, {0, 0, kFma | kAvx, 0}}, {7, {0, kAvx2}}}));
  EXPECT_EQ(old.fma, true);
  EXPECT_EQ(old.avx, true);
  EXPECT_EQ(old.avx2, std::nullopt);
  EXPECT_EQ(old.hypervisor_present, false);
  EXPECT_EQ(hypervisor_text(old), "None");

  auto modern = processor_facts(fake_cpu({{0, {0xd}}, {1, {0, 0, kAvx, 0}}, {7, {0, kAvx2}}}));
  // Leaf 1 was asked, so a clear FMA bit reads false rather than absent.
  EXPECT_EQ(modern.fma, false);
  EXPECT_EQ(modern.avx, true);
  EXPECT_EQ(modern.avx2, true);

  // The hypervisor bit without a vendor leaf (EAX 0) names none.
  auto bare = processor_facts(
      fake_cpu({{0, {7}}, {1, {0, 0, kHv, 0}}, {0x40000000, vendor("KVMKVMKVM", 0)}}));
  EXPECT_EQ(bare.hypervisor_present, true);
  EXPECT_EQ(hypervisor_text(bare), "None");
  // Without the hypervisor bit the vendor leaf is not asked.
  auto clear = processor_facts(
      fake_cpu({{0, {7}}, {1, {0, 0, 0, 0}}, {0x40000000, vendor("Microsoft Hv")}}));
  // With the hypervisor bit clear, processor_facts returns before reading the vendor leaf, so its
  // signature is never seen.
  EXPECT_EQ(hypervisor_text(clear), "None");
}

}  // namespace
}  // namespace system_util

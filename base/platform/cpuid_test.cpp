#include "base/platform/cpuid.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace platform {
namespace {

// The kernel's view of the same processor: the flags line of /proc/cpuinfo
// lists only the extensions that it lets programs use.
std::set<std::string> kernel_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string word;
    while (words >> word) flags.insert(word);
    break;
  }
  return flags;
}

TEST(CpuFeatures, AgreeWithTheKernelsFlags) {
  auto flags = kernel_flags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const CpuFeatures& features = cpu_features();
  EXPECT_EQ(features.avx, flags.contains("avx"));
  EXPECT_EQ(features.avx2, flags.contains("avx2"));
  EXPECT_EQ(features.fma, flags.contains("fma"));
  EXPECT_EQ(features.f16c, flags.contains("f16c"));
  EXPECT_EQ(detect_cpu_features(), features);
}

}  // namespace
}  // namespace platform

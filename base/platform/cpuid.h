#pragma once
// The processor's instruction-set extensions that the engine's kernels need,
// as the processor reports them and as the operating system lets them run.

namespace platform {

struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;

  bool operator==(const CpuFeatures&) const = default;
};

// Asked once per process; later calls return the cached answer. An extension
// that uses the wide registers counts only when the operating system saves
// them on a context switch (otherwise the first such instruction would fault).
const CpuFeatures& cpu_features();

// The answer computed afresh, for tests.
CpuFeatures detect_cpu_features();

}  // namespace platform

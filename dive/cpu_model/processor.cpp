#include "dive/cpu_model/processor.h"

#if __has_include("dive/cpu_model/cpu_check.h")

#include "dive/cpu_model/cpu_check.h"

namespace cpu_model {

std::expected<void, std::string> processor_check() {
  return check_cpu_supported();
}

}  // namespace cpu_model

#else

#include <cstdlib>

namespace cpu_model {

// Stand-in until the engine's processor check is linked in: the same answers
// in the same order, without recording the analytics property.
std::expected<void, std::string> processor_check() {
  if (std::getenv("CHECK_SUPPORTED_PANIC") != nullptr) {
    return std::unexpected(std::string("CHECK_SUPPORTED_PANIC=1"));
  }
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("fma"))
    return std::unexpected(std::string("FMA instructions not supported"));
  if (!__builtin_cpu_supports("avx2"))
    return std::unexpected(std::string("AVX2 instructions not supported"));
  if (!__builtin_cpu_supports("avx"))
    return std::unexpected(std::string("AVX instructions not supported"));
  return {};
}

}  // namespace cpu_model

#endif

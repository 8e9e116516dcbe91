#pragma once
// SipHash, the keyed 64-bit hash of Aumasson and Bernstein: c compression
// rounds per 8-byte block and d finalisation rounds. SipHash-1-3 with zero
// keys names the machine in analytics; SipHash-2-4 is the variant that the
// published reference vectors cover, so both share one implementation.

#include <cstdint>
#include <string_view>

namespace system_util {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

std::uint64_t siphash(int c_rounds, int d_rounds, std::string_view bytes, SipKey key = {});

inline std::uint64_t siphash13(std::string_view bytes, SipKey key = {}) {
  return siphash(1, 3, bytes, key);
}
inline std::uint64_t siphash24(std::string_view bytes, SipKey key = {}) {
  return siphash(2, 4, bytes, key);
}

}  // namespace system_util

/*
 * Computes SipHash over a byte string, with a 128-bit key and round counts the caller chooses. The
 * key is mixed into four fixed constants. Each whole 8-byte block is loaded little-endian and
 * absorbed with c rounds of State::round. Then the tail block, carrying the length byte, is
 * absorbed. v2 is flipped and d finalisation rounds fold the state into one word.
 */
#include "base/system_util/siphash.h"

#include <bit>
#include <cstddef>

namespace system_util {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // One compression step: the block is XORed into v3 before the rounds and into v0 after them.
  void absorb(std::uint64_t m, int c_rounds) {
    v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Each byte is widened through unsigned char, so bytes above 0x7f do not sign-extend into
    // higher bits.
    m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return m;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::string_view bytes, SipKey key) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
          key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  // For example, 13 bytes give one whole block (bytes 0..7). The last block then holds bytes 8..12
  // in its low five bytes and 13 in its top byte. With 8 bytes, the last block holds only the
  // length.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le(bytes, at, 8), c_rounds);
  // The last block carries the length's low byte in its top byte.
  const std::uint64_t last = load_le(bytes, whole, bytes.size() - whole) |
                             (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56);
  s.absorb(last, c_rounds);
  // This flip separates finalisation from the block rounds.
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace system_util

#include "base/system_util/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace system_util {
namespace {

std::string counting_bytes(std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// The reference vectors published with SipHash: key 00 01 .. 0f, message
// 00 01 .. (n-1) for n = 0 .. 63. They hold the rounds, the block loading and
// the length byte of the last block to the published algorithm.
constexpr std::uint64_t kSipHash24Reference[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

TEST(SipHash, TwoFourMatchesThePublishedReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  for (std::size_t n = 0; n < 64; ++n) {
    EXPECT_EQ(siphash24(counting_bytes(n), key), kSipHash24Reference[n]) << "length " << n;
  }
}

// SipHash-1-3 with zero keys, message 00 01 .. (n-1): the values of CPython's
// own string hash, which is SipHash-1-3 and has both keys zero under
// PYTHONHASHSEED=0 (tools/siphash13_oracle.py prints them). The empty message
// is the value published with a SipHash-1-3 implementation's default-key test.
struct Vector {
  std::size_t length;
  std::uint64_t hash;
};
constexpr Vector kSipHash13ZeroKey[] = {
    {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},
    {3, 0x4d4c9a4a8ef6e0adULL},  {4, 0x7cc43f98813e4dbdULL},  {5, 0x5abe2169dff36275ULL},
    {6, 0xe3c25f87624f1cdbULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
    {9, 0x75927f9d95124362ULL},  {10, 0xaf9f77a65ab51a1dULL}, {11, 0xfe64ce8b6617fcffULL},
    {12, 0xa6baf4fb0f9fe1c2ULL}, {13, 0xa0cf3211850f8e0dULL}, {14, 0x7f86049379fbfe67ULL},
    {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL}, {17, 0x4883c49a2c009c1dULL},
    {23, 0x37332b1389daa4ffULL}, {24, 0x31185a47af932f3aULL}, {25, 0xebf352e82ae23e2fULL},
    {31, 0x169739443111d49bULL}, {32, 0x31ef8061c910629bULL}, {33, 0x7fb71d24dfa4c9f6ULL},
    {63, 0x385d3e39e5f37359ULL}, {64, 0x75e05fd5bbc870c6ULL},
};

TEST(SipHash, OneThreeWithZeroKeysMatchesAnIndependentImplementation) {
  for (const auto& v : kSipHash13ZeroKey) {
    EXPECT_EQ(siphash13(counting_bytes(v.length)), v.hash) << "length " << v.length;
  }
  EXPECT_EQ(siphash13("siphash"), 0x8264ceeccb16bcbeULL);
}

}  // namespace
}  // namespace system_util

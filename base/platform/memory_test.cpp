/*
 * Tests that allocate_zeroed_block gives aligned, zeroed, writable memory at sizes on both sides
 * of kMappedBlockMin, and null for an impossible size.
 */
#include "base/platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

TEST(ZeroedBlock, SmallAndLargeBlocksAreAlignedZeroAndWritable) {
  // Zero, one below, at and past kMappedBlockMin cover both sides of that size; a zero size must
  // still give a non-null, aligned pointer.
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kMappedBlockMin - 1,
                            kMappedBlockMin, kMappedBlockMin + 12345, std::size_t{64} << 20}) {
    auto* block = static_cast<unsigned char*>(allocate_zeroed_block(bytes));
    ASSERT_NE(block, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kBlockAlignment, 0u) << bytes;
    EXPECT_TRUE(std::all_of(block, block + bytes, [](unsigned char c) { return c == 0; })) << bytes;
    std::fill(block, block + bytes, 0xAB);
    release_zeroed_block(block, bytes);
  }
}

TEST(ZeroedBlock, AnImpossibleSizeGivesNull) {
  EXPECT_EQ(allocate_zeroed_block(std::size_t{1} << 62), nullptr);
  release_zeroed_block(nullptr, std::size_t{1} << 62);  // nothing to give back
}

}  // namespace
}  // namespace platform

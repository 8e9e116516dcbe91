#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/platform/memory.h"

namespace platform {
namespace {

// Populating is advice: whatever the range (unaligned, shorter than a page,
// empty, at the end of a buffer), the memory reads back as it was.
TEST(PopulatePages, KeepsTheContentsOfAnyRange) {
  std::vector<unsigned char> buffer(5 * 4096 + 123);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 7);
  const std::vector<unsigned char> before = buffer;
  struct Case {
    std::size_t offset, bytes;
  };
  for (Case c : {Case{0, buffer.size()}, Case{1, 4096}, Case{17, 100}, Case{4095, 2},
                 Case{buffer.size(), 0}, Case{3 * 4096, 2 * 4096 + 123}}) {
    populate_pages(buffer.data() + c.offset, c.bytes);
    ASSERT_EQ(std::memcmp(buffer.data(), before.data(), buffer.size()), 0)
        << c.offset << " " << c.bytes;
  }
}

}  // namespace
}  // namespace platform

#include "base/async_world/locked_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace async_world {
namespace {

TEST(LockedValue, ReadersGetCopiesAndWritersGetTheOldValueBack) {
  LockedValue<std::string> value("first");
  std::string copy = value.get();
  copy += " changed";
  EXPECT_EQ(value.get(), "first");
  EXPECT_EQ(value.exchange("second"), "first");
  value.set("third");
  EXPECT_EQ(value.get(), "third");
  EXPECT_EQ(LockedValue<int>().get(), 0);
}

// A copy of a 16 KiB block takes long enough for a write to land in the middle
// of it when nothing keeps them apart; behind the lock every copy is one
// writer's block throughout. Readers on two threads read while a writer
// replaces the block as fast as it can, until both readers have seen it change
// many times.
TEST(LockedValue, ConcurrentReadersSeeOnlyWholeValues) {
  using Block = std::array<int, 4096>;
  auto block_of = [](int v) {
    Block b;
    b.fill(v);
    return b;
  };
  LockedValue<Block> value(block_of(0));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop.load(std::memory_order_relaxed); ++i) value.set(block_of(i));
  });
  constexpr int kChangesToSee = 200;
  auto read = [&](int* torn, int* changes) {
    int last = -1;
    while (*changes < kChangesToSee) {
      const Block seen = value.get();
      if (std::any_of(seen.begin(), seen.end(), [&](int v) { return v != seen.front(); })) ++*torn;
      if (seen.front() != last) {
        last = seen.front();
        ++*changes;
      }
    }
  };
  int torn[2] = {0, 0};
  int changes[2] = {0, 0};
  std::thread second_reader([&] { read(&torn[1], &changes[1]); });
  read(&torn[0], &changes[0]);
  second_reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(torn[0], 0);
  EXPECT_EQ(torn[1], 0);
}

}  // namespace
}  // namespace async_world

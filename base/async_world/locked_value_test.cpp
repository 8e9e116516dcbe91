#include "base/async_world/locked_value.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(LockedValue, ConcurrentReadersSeeOnlyWholeValues) {
  LockedValue<std::shared_ptr<const std::vector<int>>> value(
      std::make_shared<const std::vector<int>>(100, 0));
  std::thread writer([&] {
    for (int i = 1; i <= 200; ++i) value.set(std::make_shared<const std::vector<int>>(100, i));
  });
  bool whole = true;
  for (int r = 0; r < 200; ++r) {
    auto seen = value.get();
    whole = whole && seen->size() == 100u &&
            std::all_of(seen->begin(), seen->end(), [&](int v) { return v == seen->front(); });
  }
  writer.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(value.get()->front(), 200);
}

}  // namespace
}  // namespace async_world

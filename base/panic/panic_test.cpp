#include "base/panic/panic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace panic_support {
namespace {

TEST(Panic, EndsOnlyItsThreadAndReachesTheHookWithTheThreadName) {
  std::mutex m;
  std::vector<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) {
    std::lock_guard lock(m);
    seen.push_back(info);
  });
  std::atomic<bool> after_panic{false};
  auto t = start_named_thread("a rather long worker name", [&] {
    panic("constant text");
    after_panic = true;
  });
  t.join();
  auto u = start_named_thread("other", [] { panic(std::string("built ") + "text"); });
  u.join();
  auto v = start_named_thread("thrower", [] { throw std::runtime_error("boom"); });
  v.join();
  set_panic_hook(nullptr);

  EXPECT_FALSE(after_panic);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "constant text");
  EXPECT_TRUE(seen[0].constant_text);
  EXPECT_EQ(seen[0].thread_name, "a rather long worker name");
  EXPECT_EQ(seen[1].message, "built text");
  EXPECT_FALSE(seen[1].constant_text);
  EXPECT_EQ(seen[2].message, "boom");
}

}  // namespace
}  // namespace panic_support

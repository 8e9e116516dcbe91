/*
 * Checks that a panic stops only its own thread and reaches the hook with its message, its
 * constant flag and the full thread name. Checks that a foreign exception becomes a panic. Checks
 * that set_thread_name truncates the OS name while set_main_thread_name leaves the OS name alone.
 */
#include "base/panic/panic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/test_support/thread_name.h"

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
  // panic throws, so after_panic must stay false.
  auto t = start_named_thread("a rather long worker name", [&] {
    panic("constant text");
    after_panic = true;
  });
  t.join();
  auto u = start_named_thread("other", [] { panic(std::string("built ") + "text"); });
  u.join();
  // A plain exception still reaches the hook, as a built message.
  auto v = start_named_thread("thrower", [] { throw std::runtime_error("boom"); });
  v.join();
  // Reset before seen and m go out of scope, because the hook holds references to them.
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

TEST(Panic, OnlyTheMainThreadsNameStaysOutOfTheOperatingSystem) {
  std::string named_os, named_panic, main_os, main_panic;
  // An empty hook keeps the expected panics off stderr.
  set_panic_hook([](const PanicInfo&) {});
  auto t = std::thread([&] {
    set_thread_name("a rather long worker name");
    named_os = test_support::os_thread_name();
    named_panic = run_until_panic([] { panic("x"); })->thread_name;
    const std::string before = test_support::os_thread_name();
    set_main_thread_name("main");
    // Compared with the name read just before, so the check does not depend on what the OS had
    // named the thread.
    main_os =
        test_support::os_thread_name() == before ? "unchanged" : test_support::os_thread_name();
    main_panic = run_until_panic([] { panic("x"); })->thread_name;
  });
  t.join();
  set_panic_hook(nullptr);
  // The OS gets the first 15 bytes, while panics keep the full name.
  EXPECT_EQ(named_os, "a rather long w");
  EXPECT_EQ(named_panic, "a rather long worker name");
  EXPECT_EQ(main_os, "unchanged");
  EXPECT_EQ(main_panic, "main");
}

}  // namespace
}  // namespace panic_support

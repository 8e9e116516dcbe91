#include "base/platform/backtrace.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

[[gnu::noinline]] std::vector<StackFrame> capture_here() {
  return capture_backtrace();
}

TEST(Backtrace, CapturesTheCallersFrames) {
  auto frames = capture_here();
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) EXPECT_NE(f.address, 0u);
  // Symbols come from the dynamic symbol table: library frames such as the
  // C library's thread or program start are named.
  bool any_symbol = false;
  for (const auto& f : frames) any_symbol = any_symbol || !f.symbol.empty();
  EXPECT_TRUE(any_symbol);
}

}  // namespace
}  // namespace platform

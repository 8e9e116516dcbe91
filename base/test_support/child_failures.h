#pragma once
// Checks run in a death test's child, for state that only a fresh process has.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace test_support {

// Runs `body` in a death test's child, whose failures the parent never sees:
// they go to the standard error it shows, and any of them sets exit code 1.
[[noreturn]] inline void exit_with_failures(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  int failed = 0;
  for (int i = 0; i < results.size(); ++i) {
    const auto& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    ++failed;
    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.message());
  }
  std::_Exit(failed == 0 ? 0 : 1);
}

}  // namespace test_support

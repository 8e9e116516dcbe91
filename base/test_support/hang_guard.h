#pragma once
// The bound on a test's wait for something that is bound to happen.

#include <chrono>

namespace test_support {

// Such a wait ends on the event; the bound only turns a hang into a failure,
// it does not measure speed. Far above the quiet time: under a sanitizer on a
// busy machine a burst of analytics events took 8.9 s (1.1-1.5 s quiet), a
// child's first line and a large reply over 20 s.
inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(2);

}  // namespace test_support

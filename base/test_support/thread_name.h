#pragma once
// The operating system's name of the calling thread, as process lists show
// it, for tests of what names the threads.

#include <string>

namespace test_support {

// Empty when it cannot be read.
std::string os_thread_name();

}  // namespace test_support

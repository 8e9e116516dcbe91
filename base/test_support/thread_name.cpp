/*
 * Reads the calling thread's name as the operating system holds it, returning an empty string when
 * the call fails.
 */
#include "base/test_support/thread_name.h"

#include <pthread.h>

#include "base/platform/thread_name.h"

namespace test_support {

std::string os_thread_name() {
  // One byte beyond the platform's name limit, zero-filled, so the name always ends in NUL.
  char buffer[platform::kOsThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace test_support

/*
 * Truncates the name to kOsThreadNameBytes and sets it as the calling thread's OS name.
 */
#include "base/platform/thread_name.h"

#include <pthread.h>

namespace platform {

void set_os_thread_name(std::string_view name) {
  const std::string os_name(name.substr(0, kOsThreadNameBytes));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace platform

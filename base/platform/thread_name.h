#pragma once
// The operating system's name of the calling thread: what process lists and
// debuggers show. The kernel keeps 15 bytes of it.

#include <string>
#include <string_view>

namespace platform {

inline constexpr std::size_t kOsThreadNameBytes = 15;

// Gives the calling thread its first 15 bytes as the OS name. On the main
// thread this is the process's own name, so callers leave that one alone.
void set_os_thread_name(std::string_view name);

}  // namespace platform

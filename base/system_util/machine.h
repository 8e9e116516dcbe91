#pragma once
// Facts about the machine and its operating system: network adapters' hardware
// addresses, the host name, the kernel's release.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace system_util {

using HardwareAddress = std::array<std::uint8_t, 6>;

// The first six bytes of each adapter's link-layer address (zero-filled when
// it is shorter), in the order the kernel lists the adapters (getifaddrs).
// Empty when the list cannot be had.
std::vector<HardwareAddress> hardware_addresses();

// The host name as the kernel holds it (uname's node name), as raw bytes.
std::optional<std::string> host_name();

struct KernelRelease {
  std::string system;   // "Linux"
  std::string release;  // "6.1.0-18-amd64"
};
// uname's system name and release; the error is the system's text.
std::expected<KernelRelease, std::string> kernel_release();

// A kernel of the Windows Subsystem for Linux names itself in its release
// ("4.4.0-19041-Microsoft", "5.15.90.1-microsoft-standard-WSL2").
bool is_wsl_release(std::string_view release);

// The file stem of a path's last component: the whole name when it has no
// "." or its only "." is its first character, ".." for "..", else the part
// before the last ".". Nothing when the path has no file name.
std::optional<std::string> file_stem(const std::filesystem::path& path);

}  // namespace system_util

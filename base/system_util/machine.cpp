/*
 * Reads facts about the machine from the operating system. Network adapters' link-layer addresses
 * come from getifaddrs, and the host name and kernel release come from uname. It also tells
 * whether a release string looks like WSL, and takes a path's file name without its last
 * extension.
 */
#include "base/system_util/machine.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace system_util {

std::vector<HardwareAddress> hardware_addresses() {
  std::vector<HardwareAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    // Each adapter appears once with its link-layer (packet) address.
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_PACKET) continue;
    // The cast is valid only because the family was checked to be AF_PACKET above.
    const auto* link = reinterpret_cast<const sockaddr_ll*>(at->ifa_addr);
    HardwareAddress address{};
    // At most address.size() bytes are copied; a shorter hardware address leaves the remaining
    // bytes zero from value-initialisation.
    const std::size_t n = std::min<std::size_t>(link->sll_halen, address.size());
    std::copy_n(link->sll_addr, n, address.begin());
    out.push_back(address);
  }
  // The list is freed only here; the early return above happens only when getifaddrs failed and
  // returned no list.
  freeifaddrs(list);
  return out;
}

std::optional<std::string> host_name() {
  utsname names{};
  if (uname(&names) != 0) return std::nullopt;
  // strnlen bounds the length by the array, so a name that fills nodename without a terminator is
  // still read safely.
  return std::string(names.nodename, strnlen(names.nodename, sizeof names.nodename));
}

std::expected<KernelRelease, std::string> kernel_release() {
  utsname names{};
  if (uname(&names) != 0) {
    // errno is read right after uname fails, before any other call can change it.
    return std::unexpected("uname failed: " + std::generic_category().message(errno));
  }
  return KernelRelease{names.sysname, names.release};
}

bool is_wsl_release(std::string_view release) {
  std::string lower(release);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Case is folded first, so a release such as "5.15-Microsoft-standard" matches.
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

std::optional<std::string> file_stem(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "/") return std::nullopt;
  if (name == "..") return name;
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, kept whole: ".bashrc" stays ".bashrc", while
  // "archive.tar.gz" becomes "archive.tar".
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace system_util

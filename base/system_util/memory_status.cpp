/*
 * Reads total and available memory from the text of /proc/meminfo, and falls back on the kernel's
 * sysinfo counters when the file cannot be read or lacks either line; it also counts the online
 * processors. parse_meminfo looks up each key with meminfo_value, which scans the text line by
 * line. memory_status gives it the whole file and tries sysinfo only after that fails.
 */
#include "base/system_util/memory_status.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace system_util {
namespace {

// The number of "<key>: <n> kB" in bytes.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
  // Only the first line naming the key is used. A colon must follow the key directly, so
  // "MemTotalX" never matches "MemTotal".
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t value = 0;
    // The digits must start right after the blanks. A line with no number, or a number over 64
    // bits, gives nothing rather than a partial value.
    auto [number_end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || number_end == line.data()) return std::nullopt;
    std::string_view unit(number_end, line.data() + line.size() - number_end);
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    // Any unit but kB rejects the line. For example, "MemTotal: 16318436 kB" gives 16318436 * 1024
    // = 16710078464 bytes.
    if (unit != "kB") return std::nullopt;
    return value * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
  auto total = meminfo_value(text, "MemTotal");
  auto available = meminfo_value(text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  return MemoryStatus{*total, *available};
}

std::optional<MemoryStatus> memory_status(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto parsed = parse_meminfo(text)) return parsed;
  }
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return std::nullopt;
  // mem_unit scales both counters, and a unit of zero counts as 1 byte. In this fallback,
  // available means free RAM, not MemAvailable.
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return MemoryStatus{static_cast<std::uint64_t>(info.totalram) * unit,
                      static_cast<std::uint64_t>(info.freeram) * unit};
}

unsigned processor_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, and any count below 1 is reported as 1.
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace system_util

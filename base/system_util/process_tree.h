#pragma once
// Facts about processes from /proc: the parent of a process and the memory
// it holds. Each call reads afresh; a process that has gone, or whose record
// cannot be read, gives nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace system_util {

// The parent's id, from /proc/<pid>/stat. Nothing for a process without a
// parent (0: the kernel started it).
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid,
                                               const std::filesystem::path& proc = "/proc");
// The resident set in bytes (the counterpart of a working set), from
// /proc/<pid>/statm.
std::optional<std::uint64_t> process_resident_bytes(std::uint32_t pid,
                                                    const std::filesystem::path& proc = "/proc");

// The fourth field of a stat line. The command name in parentheses may hold
// blanks and parentheses itself, so the fields count from its last ")".
std::optional<std::uint32_t> parse_stat_parent(std::string_view stat);
// The second field of a statm line (resident pages) times the page size.
std::optional<std::uint64_t> parse_statm_resident(std::string_view statm, std::uint64_t page_size);

}  // namespace system_util

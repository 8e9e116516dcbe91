/*
 * Reads a process's parent and its resident memory from files under a proc directory, which
 * callers may point at a fake tree. Each public reader builds <proc>/<pid>/<name> with
 * process_file and reads the file whole with read_small_file. It then hands the text to a parser
 * that walks blank-separated fields with next_field and converts one field with parse_number.
 */
#include "base/system_util/process_tree.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace system_util {
namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Skips leading blanks, returns the run up to the next blank or newline, and moves rest past it.
// When rest is exhausted, the field is empty.
std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

template <class N>
std::optional<N> parse_number(std::string_view text) {
  N value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be digits of N. "-3", "12x" or an empty field give nothing, so a line
  // with too few fields fails here.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::filesystem::path process_file(const std::filesystem::path& proc, std::uint32_t pid,
                                   const char* name) {
  return proc / std::to_string(pid) / name;
}

}  // namespace

std::optional<std::uint32_t> parse_stat_parent(std::string_view stat) {
  // Counting from the last ')' means "4242 (a) b (c) R 99" gives state R and parent 99.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  next_field(rest);  // state
  auto parent = parse_number<std::uint32_t>(next_field(rest));
  // A parent of 0 marks a process the kernel started, and it is reported as having no parent.
  if (!parent || *parent == 0) return std::nullopt;
  return parent;
}

std::optional<std::uint64_t> parse_statm_resident(std::string_view statm, std::uint64_t page_size) {
  std::string_view rest = statm;
  next_field(rest);  // size
  auto pages = parse_number<std::uint64_t>(next_field(rest));
  if (!pages) return std::nullopt;
  // For example, "5000 1234 ..." with 4096-byte pages gives 1234 * 4096 = 5054464 bytes.
  return *pages * page_size;
}

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid,
                                               const std::filesystem::path& proc) {
  auto text = read_small_file(process_file(proc, pid, "stat"));
  if (!text) return std::nullopt;
  return parse_stat_parent(*text);
}

std::optional<std::uint64_t> process_resident_bytes(std::uint32_t pid,
                                                    const std::filesystem::path& proc) {
  auto text = read_small_file(process_file(proc, pid, "statm"));
  if (!text) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  // When sysconf cannot give the page size, pages of 4096 bytes are assumed.
  return parse_statm_resident(*text, page > 0 ? static_cast<std::uint64_t>(page) : 4096);
}

}  // namespace system_util

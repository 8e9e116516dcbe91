// The texts the configuration reads that other programs write: the shared
// configuration file (read straight, read through the generic value, and
// repaired), a git configuration file, and the generation and feature tables.
// Besides crashes, it checks what callers rely on: a record that reads is
// written and read back as the same record; the two readers agree where the
// straight one succeeds; the repair keeps a text that needs none; an INI
// document's lookups give its first entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/log/log.h"
#include "shared/global_config/features.h"
#include "shared/global_config/fix_faulty_config.h"
#include "shared/global_config/git_config.h"
#include "shared/global_config/global_config.h"

namespace {

namespace gc = global_config;

void check(bool ok) {
  if (!ok) std::abort();
}

// The records agree but for the creation time, which a text without one
// takes from the clock when it is read.
bool same_but_creation_time(gc::GlobalConfig a, const gc::GlobalConfig& b) {
  a.creation_time = b.creation_time;
  return a == b;
}

void check_written(const gc::GlobalConfig& config) {
  auto written = gc::write_global_config(config);
  check(written.has_value());
  auto again = gc::parse_global_config_text(*written);
  check(again && *again == config);
}

void check_config(std::string_view text) {
  auto straight = gc::parse_global_config_text(text);
  auto through_value = gc::parse_then_read_global_config(text);
  auto repaired = gc::fix_faulty_config(text, 5);
  if (straight) {
    check_written(*straight);
    check(through_value && same_but_creation_time(*through_value, *straight));
    check(repaired && same_but_creation_time(*repaired, *straight));
  }
  if (through_value) check_written(*through_value);
  if (repaired) check_written(*repaired);
}

void check_ini(std::string_view text) {
  auto document = gc::parse_ini(text);
  if (!document) return;
  for (const gc::IniDocument::Section& section : document->sections) {
    check(section.name.find('\n') == std::string::npos);
    for (const auto& [key, value] : section.entries) {
      check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    }
  }
  // A lookup finds the first section of a name and the first entry of a key
  // in it.
  std::set<std::string_view> sections_seen;
  for (const gc::IniDocument::Section& section : document->sections) {
    if (!sections_seen.insert(section.name).second) continue;
    std::set<std::string_view> keys_seen;
    for (const auto& [key, value] : section.entries) {
      if (keys_seen.insert(key).second) check(document->value(section.name, key) == value);
    }
  }
}

void check_tables(std::string_view text) {
  (void)gc::parse_features(text);
  auto generations = gc::parse_generations(text);
  if (!generations) return;
  for (std::uint64_t r = 0; r < 100; ++r) {
    const std::uint64_t chosen = gc::choose_generation(r, *generations);
    bool known = chosen == 0;
    for (const gc::Generation& row : *generations) known = known || row.generation == chosen;
    check(known);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_max_level(logging::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_config(text);
  check_ini(text);
  check_tables(text);
  return 0;
}

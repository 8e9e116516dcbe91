/*
 * Each set() records the variable's value before changing it; the destructor replays those records
 * through the same setenv or unsetenv helper.
 */
#include "base/test_support/env_scope.h"

#include <cstdlib>

namespace test_support {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

EnvScope::~EnvScope() {
  // Reverse order matters when one name is set twice: its first record, holding the true original,
  // is applied last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

void EnvScope::set(const char* name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  put(name, value);
}

}  // namespace test_support

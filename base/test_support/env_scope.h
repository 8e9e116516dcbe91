#pragma once
// Environment variables changed for one test and restored after it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  // Restores every variable as it was, the latest change first.
  ~EnvScope();

  // Sets `name` to `value`, or unsets it when there is none.
  void set(const char* name, const std::optional<std::string>& value);
  // A null `value` unsets `name`.
  void set(const char* name, const char* value) {
    set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support

#pragma once
// A temporary home folder for one test: HOME points at a fresh folder, and
// the variables that would move the product's folders elsewhere are unset.

#include <filesystem>
#include <string_view>

#include "base/test_support/env_scope.h"
#include "base/test_support/temp_dir.h"

namespace test_support {

// Sets HOME to a new temporary folder and unsets XDG_CONFIG_HOME,
// XDG_DATA_HOME, CORVANE_CONFIG_LOCATION and CORVANE_DATA_LOCATION; restores
// them all and removes the folder on destruction. Folders that the process
// caches on first use are not reset.
class TempHome {
 public:
  explicit TempHome(std::string_view tag = "home");
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return dir_ / name; }
  // For further changes that end with this home.
  EnvScope& env() { return env_; }

 private:
  TempDir dir_;
  EnvScope env_;
};

}  // namespace test_support

#pragma once
// What the tests of the preference objects share: a home of their own, whose
// ~/.config is the roaming application-data folder (objects under
// Drevix/Corvane there), the storage's warnings, and decoding a stored text
// the way the storage reads it.

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/decode.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/temp_home.h"
#include "shared/defaults/object_storage.h"

namespace defaults::testing {

class StorageFixture : public ::testing::Test {
 protected:
  // Unknown to the application root: a file where the folder would go.
  void spoil_roaming_folder() {
    test_support::write_file(home_ / "file", "");
    home_.env().set("XDG_CONFIG_HOME", (home_ / "file").c_str());
  }

  std::filesystem::path app_folder() const { return home_ / ".config" / "Drevix" / "Corvane"; }
  std::filesystem::path defaults_folder() const { return app_folder() / "defaults"; }
  // The file of a preference object in the default storage.
  std::filesystem::path prefs_file(std::string_view name) const {
    return defaults_folder() / (std::string(name) + ".prefs.json");
  }
  std::vector<std::string> warnings() const {
    return log_.messages(logging::Level::Warn, kLogTarget);
  }

  test_support::TempHome home_{"defaults"};
  test_support::CapturedLog log_;
};

// Decodes `text` keeping every member, as stored objects are read; the error
// is its description, without the place.
template <class T>
std::expected<T, std::string> decode_stored(std::string_view text) {
  json::ReadOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto value = json::decode_text<T>(text, options);
  if (!value) return std::unexpected(value.error().description());
  return std::move(*value);
}

}  // namespace defaults::testing

#include "base/platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform {
namespace {

// Sets or unsets environment variables for one test and restores them after.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Folders, XdgVariablesWinWhenAbsoluteAndFallBackToHomeOtherwise) {
  struct Case {
    const char* xdg_config;
    const char* xdg_data;
    const char* roaming;
    const char* local;
  };
  const Case cases[] = {
      {nullptr, nullptr, "/home/u/.config", "/home/u/.local/share"},
      {"", "", "/home/u/.config", "/home/u/.local/share"},
      {"relative/cfg", "relative/data", "/home/u/.config", "/home/u/.local/share"},
      {"/x/cfg", "/x/data", "/x/cfg", "/x/data"},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.set("HOME", "/home/u");
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    env.set("XDG_DATA_HOME", c.xdg_data);
    EXPECT_EQ(roaming_app_data_folder(), std::filesystem::path(c.roaming));
    EXPECT_EQ(local_app_data_folder(), std::filesystem::path(c.local));
    EXPECT_EQ(profile_folder(), std::filesystem::path("/home/u"));
  }
  EXPECT_EQ(program_data_folder(), std::filesystem::path("/var/lib"));
}

TEST(Folders, ProfileFallsBackToThePasswdEntryWithoutHome) {
  EnvScope env;
  env.set("HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  auto home = profile_folder();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(home->is_absolute());
  EXPECT_EQ(roaming_app_data_folder(), *home / ".config");
}

}  // namespace
}  // namespace platform

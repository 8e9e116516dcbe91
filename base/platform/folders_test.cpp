/*
 * Sets HOME and the XDG variables through an EnvScope and checks which folder each lookup picks.
 * An unset, empty or relative XDG value falls back under HOME, an absolute one is used as it
 * stands, and without HOME the profile comes from the passwd entry.
 */
#include "base/platform/folders.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support/env_scope.h"

namespace platform {
namespace {

using test_support::EnvScope;

TEST(Folders, XdgVariablesWinWhenAbsoluteAndFallBackToHomeOtherwise) {
  struct Case {
    const char* xdg_config;
    const char* xdg_data;
    const char* roaming;
    const char* local;
  };
  // The third case shows a relative value such as "relative/cfg" ignored, giving /home/u/.config.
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
  // Both are unset, so the roaming folder can only come from the passwd home folder.
  env.set("HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  auto home = profile_folder();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(home->is_absolute());
  EXPECT_EQ(roaming_app_data_folder(), *home / ".config");
}

}  // namespace
}  // namespace platform

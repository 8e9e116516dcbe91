/*
 * Exercises folder resolution inside a TempHome, where the roaming folder comes out as
 * HOME/.config unless a test sets XDG_CONFIG_HOME; env_ sets and unsets variables for the test.
 * resolve_config_dir_for is fed the fixture's fake executable path, so installation-root logic
 * runs without a real install. FolderCache is tested on local instances, and the process-wide
 * caches are checked only in a child.
 */
#include "base/mock_fs/folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mock_fs/file_system.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/temp_dir.h"
#include "base/test_support/temp_home.h"

namespace mock_fs {
namespace {

namespace fs = std::filesystem;
using test_support::EnvScope;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

// A temporary HOME with no XDG variables and no location variables.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = home_dir_.path();
    // An installation tree: <root>/<version>/<platform>/program.
    root_ = home_ / "install";
    // The executable sits two folders below root_, so installation_root_of gives root_ and
    // "linux".
    exe_ = root_ / "4.240.0" / "linux" / "program";
    // Only the folders are made; no program file is needed, since only the path is used.
    fs::create_directories(exe_.parent_path());
  }

  TempHome home_dir_;
  EnvScope& env_ = home_dir_.env();
  fs::path home_;
  fs::path root_;
  fs::path exe_;
};

TEST_F(Folders, ConfigFolderComesFromTheLocationVariableOrTheRoamingFolder) {
  struct Case {
    std::optional<std::string> location;
    std::string expected;  // relative to HOME
  };
  // Unset and empty both fall back to HOME/.config, and "~" expands to HOME itself.
  const Case cases[] = {
      {std::nullopt, ".config/Corvane"},
      {"", ".config/Corvane"},
      {"~", "Corvane"},
      {"~/cfg", "cfg/Corvane"},
      {"HOME/abs", "abs/Corvane"},
      {"~user/x", ""},  // not expanded: a relative folder named "~user"
  };
  for (const auto& c : cases) {
    std::optional<std::string> value = c.location;
    // "HOME/abs" becomes the real home path plus "/abs", an absolute location.
    if (value && value->starts_with("HOME")) value = home_.string() + value->substr(4);
    env_.set("CORVANE_CONFIG_LOCATION", value);
    auto config = resolve_config_dir_for(exe_);
    ASSERT_TRUE(config) << config.error().display();
    // The "~user" case resolves relative to the current folder, so the folder it created there is
    // removed.
    if (c.expected.empty()) {
      EXPECT_EQ(*config, fs::path("~user/x/Corvane"));
      fs::remove_all("~user");
      continue;
    }
    EXPECT_EQ(*config, home_ / c.expected) << value.value_or("(unset)");
    EXPECT_TRUE(fs::is_directory(*config));
    // The example file holds exactly the built-in text.
    EXPECT_EQ(read_file(*config / "CorvaneExample.toml"), corvane_example_toml());
  }
}

TEST_F(Folders, DataFolderIsNeverCreated) {
  // The backslash case expects the profile folder plus "\data" as written, then "Corvane".
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {std::nullopt, home_ / ".config" / "Corvane"},
      {"", home_ / ".config" / "Corvane"},
      {"~", home_ / "Corvane"},
      {"~/data", home_ / "data" / "Corvane"},
      {"~\\data", fs::path(home_.string() + "\\data") / "Corvane"},
  };
  for (const auto& [location, expected] : cases) {
    env_.set("CORVANE_DATA_LOCATION", location);
    EXPECT_EQ(resolve_data_dir().value(), expected);
    // Data resolution only computes the path; nothing is created on disk.
    EXPECT_FALSE(fs::exists(expected));
  }
  // With XDG_CONFIG_HOME set, the roaming folder follows it.
  env_.set("XDG_CONFIG_HOME", (home_ / "xdg").string());
  env_.set("CORVANE_DATA_LOCATION", std::nullopt);
  EXPECT_EQ(resolve_data_dir().value(), home_ / "xdg" / "Corvane");
}

TEST_F(Folders, ExpandHomeDirOnlyExpandsALeadingTildeOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"~", home_.string()},
      {"~/a", home_.string() + "/a"},
      {"~\\a", home_.string() + "\\a"},
      {"~a", "~a"},
      {"a/~", "a/~"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_home_dir(in), out) << in;
  // A HOME that is not valid UTF-8 disables expansion.
  env_.set("HOME", "/bad\xFF");
  EXPECT_EQ(expand_home_dir("~/a"), "~/a");
}

TEST_F(Folders, FilesAreCarriedOverOnceAndNeverOverwritten) {
  env_.set("CORVANE_CONFIG_LOCATION", (home_ / "cfg").string());
  write_file(root_ / "corvane_config.json", "{\"from\":\"install\"}");
  write_file(root_ / "Corvane.toml", "install toml");
  fs::create_directories(home_ / "cfg" / "Corvane");
  // Pre-existing user files in the config folder must survive resolution.
  write_file(home_ / "cfg" / "Corvane" / "Corvane.toml", "user toml");
  write_file(home_ / "cfg" / "Corvane" / "CorvaneExample.toml", "user edited");

  auto config = resolve_config_dir_for(exe_);
  ASSERT_TRUE(config);
  EXPECT_EQ(read_file(*config / "corvane_config.json"), "{\"from\":\"install\"}");
  // Carrying over copies the file, leaving the installation's file in place.
  EXPECT_EQ(read_file(root_ / "corvane_config.json"), "{\"from\":\"install\"}");
  EXPECT_EQ(read_file(*config / "Corvane.toml"), "user toml");
  EXPECT_EQ(read_file(*config / "CorvaneExample.toml"), "user edited");

  // Without an installation root nothing is carried, and that is no failure.
  env_.set("CORVANE_CONFIG_LOCATION", (home_ / "cfg2").string());
  // "/program" has no installation root, so nothing is carried and resolution still succeeds.
  auto other = resolve_config_dir_for(fs::path("/program"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(fs::exists(*other / "corvane_config.json"));
}

TEST_F(Folders, InstallationRootIsTwoFoldersAboveTheExecutable) {
  auto found = installation_root_of("/Root/Ver/Plat/program");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, fs::path("/Root"));
  EXPECT_EQ(found->exe_folder_name, "Plat");
  for (const char* exe : {"/Top/program", "/program"}) {
    auto none = installation_root_of(exe);
    ASSERT_FALSE(none) << exe;
    EXPECT_EQ(none.error().kind, FsErrorKind::NoParent);
  }
}

TEST_F(Folders, AFailedResolutionIsKeptAsTextAndNeverRetried) {
  write_file(home_ / "a-file", "x");
  // The location names a file, so creating the config folder below it fails.
  env_.set("CORVANE_CONFIG_LOCATION", (home_ / "a-file").string());
  FolderCache cache;
  int calls = 0;
  auto resolver = [&] {
    ++calls;
    return resolve_config_dir_for(exe_);
  };
  for (int i = 0; i < 3; ++i) {
    auto config = cache.get(resolver);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, FsErrorKind::Msg);
    EXPECT_THAT(config.error().text, ::testing::StartsWith("Error(Io(Os { code: 20"));
  }
  // Three gets but one resolver call, so the failure is never retried.
  EXPECT_EQ(calls, 1);

  FolderCache good;
  env_.set("CORVANE_CONFIG_LOCATION", (home_ / "cfg").string());
  EXPECT_EQ(good.get(resolver).value(), home_ / "cfg" / "Corvane");
  // Changing the variable has no effect once the path is cached.
  env_.set("CORVANE_CONFIG_LOCATION", (home_ / "elsewhere").string());
  EXPECT_EQ(good.get(resolver).value(), home_ / "cfg" / "Corvane");
}

TEST_F(Folders, TheProcessWideFoldersAreTheResolvedOnes) {
  // In a child process, so that this process's caches stay empty.
  auto expected_config = home_ / "pc" / "Corvane";
  auto expected_data = home_ / "pd" / "Corvane";
  // data_location_overridden is computed on its first call, so it stays true after the variable is
  // unset, and data_dir keeps the cached path.
  EXPECT_EXIT(
      {
        env_.set("CORVANE_CONFIG_LOCATION", (home_ / "pc").string());
        env_.set("CORVANE_DATA_LOCATION", (home_ / "pd").string());
        SystemFileSystem files;
        auto with_exe = files.with_exe_path("/opt/x/program");
        bool ok = files.config_dir() == expected_config &&
                  with_exe->config_dir() == expected_config && files.data_dir() == expected_data &&
                  data_location_overridden();
        env_.set("CORVANE_DATA_LOCATION", std::nullopt);
        ok = ok && data_location_overridden() && files.data_dir() == expected_data;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExampleFile, HasItsSixteenTablesInOrder) {
  auto text = corvane_example_toml();
  // The size bounds and the exact table list catch an edited or truncated text.
  EXPECT_GT(text.size(), 1600u);
  EXPECT_LT(text.size(), 2000u);
  std::vector<std::string> tables;
  size_t at = 0;
  while ((at = text.find("[language.", at)) != std::string_view::npos) {
    size_t end = text.find(']', at);
    // "[language." is 10 characters, so the name runs from at + 10 up to the closing bracket.
    tables.emplace_back(text.substr(at + 10, end - at - 10));
    at = end;
  }
  EXPECT_THAT(tables, ::testing::ElementsAre("rust", "javascript", "typescript", "html", "ocaml",
                                             "python", "c", "cpp", "haskell", "go", "dart", "ruby",
                                             "css", "scss", "viml", "purescript"));
  // Exactly one trailing newline.
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  // The multi-line install layout of the first table is kept verbatim.
  EXPECT_NE(text.find("install = [\n  [\"rustup\", \"update\"],\n"), std::string_view::npos);
}

}  // namespace
}  // namespace mock_fs

/*
 * Tests the Copilot detector: name and path helpers against tables, folder scans in a temporary
 * tree, and whole detections over an EditorTree holding a data folder and a profile folder.
 * EditorTree plants JetBrains plugin and VS Code extension folders and counts folder look-ups,
 * which lets the last test show that answers are kept after the first call.
 */
#include "shared/global_config/co_pilot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/test_support/temp_dir.h"

namespace global_config {
namespace {

namespace fs = std::filesystem;

// Matching is on the lower-cased name, so GITHUB-COPILOT counts and the marker may sit anywhere,
// as in my.github-copilot.fork; github.copilot lacks the trailing hyphen and github_copilot the
// first one.
TEST(CopilotEntry, NameTable) {
  const std::map<std::string, bool> cases = {
      {"GitHub.copilot-1.156.0", true},
      {"github.copilot-chat-0.11.1", true},
      {"github-copilot-intellij", true},
      {"GITHUB-COPILOT", true},
      {"my.github-copilot.fork", true},
      // No hyphen after the name: not by itself.
      {"github.copilot", false},
      {"github_copilot-1.0", false},
      {"ms-python.python-2024.2.1", false},
      {"", false},
  };
  for (const auto& [name, match] : cases) EXPECT_EQ(is_copilot_entry(name), match) << name;
}

TEST(CopilotEntry, LowerCaseIsUnicodes) {
  // Non-ASCII capitals must lower too, which an ASCII-only lower case would leave unchanged.
  EXPECT_EQ(unicode_lower("ÉDITEUR Ω"), "éditeur ω");
  EXPECT_EQ(unicode_lower("IntelliJIdea2023.3"), "intellijidea2023.3");
}

TEST(CopilotEntry, PathComponentTable) {
  EXPECT_EQ(path_component_to_string(fs::path("github.copilot-1.0")), "github.copilot-1.0");
  // A whole path, not a filename taken from one: the root, "." and ".." come back as their own
  // text.
  EXPECT_EQ(path_component_to_string(fs::path("/")), "/");
  EXPECT_EQ(path_component_to_string(fs::path(".")), ".");
  EXPECT_EQ(path_component_to_string(fs::path("..")), "..");
  EXPECT_EQ(path_component_to_string(fs::path("bad\xff")), std::nullopt);
  // An empty path gives nothing, the same as no component at all.
  EXPECT_EQ(path_component_to_string(fs::path()), std::nullopt);
  EXPECT_EQ(path_component_to_string(std::nullopt), std::nullopt);
}

TEST(CopilotEntry, FolderScanResults) {
  test_support::TempDir dir("scan");
  fs::create_directories(dir / "found" / "GitHub.copilot-1.156.0");
  fs::create_directories(dir / "found" / "other");
  // github.copilot has no hyphen after the name, so this folder holds no Copilot entry.
  fs::create_directories(dir / "not_found" / "github.copilot");
  // A name that is not UTF-8 is left out, not taken as a match or an error.
  fs::create_directories(dir / "not_found" / "github-copilot\xff");
  test_support::write_file(dir / "file", "");
  EXPECT_EQ(scan_folder(dir / "found"), ScanResult::Found);
  EXPECT_EQ(scan_folder(dir / "not_found"), ScanResult::NotFound);
  EXPECT_EQ(scan_folder(dir / "missing"), ScanResult::Unreadable);
  // Both a missing folder and a plain file fail to list, so both are unreadable.
  EXPECT_EQ(scan_folder(dir / "file"), ScanResult::Unreadable);
}

// A user's folders in a temporary tree: "data" stands for the local data
// folder, "home" for the profile. Counts the folder look-ups.
class EditorTree {
 public:
  EditorTree() {
    fs::create_directories(data());
    fs::create_directories(home());
  }
  fs::path data() const { return dir_ / "data"; }
  fs::path home() const { return dir_ / "home"; }
  void jetbrains_plugin(const std::string& product, const std::string& plugin) {
    fs::create_directories(data() / "JetBrains" / product / "plugins" / plugin);
  }
  void vscode_extension(const std::string& folder, const std::string& extension) {
    fs::create_directories(home() / folder / "extensions" / extension);
  }
  // Each getter counts every call, even when it then gives none, so a test can see whether the
  // detector went back to the disk.
  CopilotFolders folders(bool with_data = true, bool with_home = true) {
    return CopilotFolders{[this, with_data]() -> std::optional<fs::path> {
                            ++lookups;
                            if (!with_data) return std::nullopt;
                            return data();
                          },
                          [this, with_home]() -> std::optional<fs::path> {
                            ++lookups;
                            if (!with_home) return std::nullopt;
                            return home();
                          }};
  }

  std::atomic<int> lookups{0};

 private:
  test_support::TempDir dir_{"editors"};
};

TEST(DetectCopilot, EditorsAndClientsTable) {
  struct Case {
    std::string what;
    std::function<void(EditorTree&)> plant;
    std::map<std::string, bool> clients;
  };
  // VSCode lowers to vscode; the empty client matches whenever any editor has Copilot; intellij is
  // contained in IntelliJIdea2023.3, while pycharm fails because PyCharm has no Copilot entry.
  const Case cases[] = {
      {"Copilot in a VS Code extension folder",
       [](EditorTree& t) { t.vscode_extension(".vscode", "GitHub.copilot-1.156.0"); },
       {{"vscode", true}, {"VSCode", true}, {"intellij", false}, {"", true}}},
      {"Copilot only under .vscode-insiders",
       [](EditorTree& t) { t.vscode_extension(".vscode-insiders", "github.copilot-chat-0.1"); },
       {{"vscode", true}}},
      {"Copilot only under .vscode-oss",
       [](EditorTree& t) { t.vscode_extension(".vscode-oss", "github.copilot-1.0"); },
       {{"vscode", true}}},
      {"an extension without the hyphen",
       [](EditorTree& t) { t.vscode_extension(".vscode", "github.copilot"); },
       {{"vscode", false}, {"", false}}},
      {"Copilot in one JetBrains product",
       [](EditorTree& t) {
         t.jetbrains_plugin("IntelliJIdea2023.3", "github-copilot-intellij");
         t.jetbrains_plugin("PyCharm2023.3", "other-plugin");
       },
       {{"intellij", true},
        {"IntelliJIdea2023.3 Ultimate", true},
        {"pycharm", false},
        {"vscode", false}}},
      {"a product name that is not ASCII",
       [](EditorTree& t) { t.jetbrains_plugin("ÉDITEUR2024", "github-copilot"); },
       {{"éditeur", true}}},
      {"nothing installed", [](EditorTree&) {}, {{"vscode", false}, {"", false}}},
  };
  // A fresh tree and detector for each case, since a detector keeps its first answers.
  for (const auto& c : cases) {
    EditorTree tree;
    c.plant(tree);
    CopilotDetector detector(tree.folders());
    for (const auto& [client, expected] : c.clients) {
      EXPECT_EQ(detector.detect(client), expected) << c.what << ", client " << client;
    }
  }
}

TEST(DetectCopilot, TheListsOfInstallations) {
  EditorTree tree;
  tree.jetbrains_plugin("IntelliJIdea2023.3", "github-copilot-intellij");
  tree.jetbrains_plugin("CLion2023.1", "rust");
  // "plugins" as a file: the product cannot be scanned and is left out.
  fs::create_directories(tree.data() / "JetBrains" / "GoLand2023.2");
  test_support::write_file(tree.data() / "JetBrains" / "GoLand2023.2" / "plugins", "");
  // A product folder with pattern characters in its name is itself.
  tree.jetbrains_plugin("Rider[2024]*", "github-copilot");
  CopilotDetector detector(tree.folders());
  using L = std::vector<Installation>;
  // Sorted by product name; CLion2023.1 is listed though not found, while GoLand2023.2 is not
  // listed at all.
  EXPECT_EQ(detector.jetbrains_list(), (L{{"CLion2023.1", ScanResult::NotFound},
                                          {"IntelliJIdea2023.3", ScanResult::Found},
                                          {"Rider[2024]*", ScanResult::Found}}));
  // No VS Code folder at all: not found, and still listed as "vscode".
  EXPECT_EQ(detector.vscode_result(), ScanResult::NotFound);
  // rider is contained in the lower-cased product name rider[2024]*, whose scan found Copilot.
  EXPECT_TRUE(detector.detect("rider"));

  // With neither folder available both lists are none, and nothing is found even for the empty
  // client.
  CopilotDetector no_folders(tree.folders(false, false));
  EXPECT_EQ(no_folders.jetbrains_list(), std::nullopt);
  EXPECT_EQ(no_folders.vscode_result(), std::nullopt);
  EXPECT_FALSE(no_folders.detect(""));
}

TEST(DetectCopilot, TheFolderOfTheDataFolderMayHoldPatternCharacters) {
  EditorTree tree;
  const fs::path odd = tree.data() / "a[b]*";
  fs::create_directories(odd / "JetBrains" / "WebStorm2024.1" / "plugins" / "github-copilot");
  // The data folder's own name holds [, ] and *; the product under it is still found because the
  // paths are only joined and listed.
  CopilotDetector detector(CopilotFolders{[odd] { return std::optional(odd); },
                                          [] { return std::optional<fs::path>(); }});
  EXPECT_TRUE(detector.detect("webstorm"));
}

TEST(DetectCopilot, TheSecondCallDoesNotTouchTheDiskEvenAfterFindingNothing) {
  EditorTree tree;
  CopilotDetector detector(tree.folders());
  EXPECT_FALSE(detector.detect("vscode"));
  // Every look-up the first detection made; with empty data and profile folders its answer is
  // false.
  const int after_first = tree.lookups;
  EXPECT_GT(after_first, 0);
  // Installed while the process runs: not seen until the next process.
  tree.vscode_extension(".vscode", "github.copilot-2.0");
  EXPECT_FALSE(detector.detect("vscode"));
  EXPECT_FALSE(detector.detect(""));
  // Unchanged after two more calls, one with another client, so the stored assistant list is
  // reused for any client, not just one answer.
  EXPECT_EQ(tree.lookups, after_first);
}

}  // namespace
}  // namespace global_config

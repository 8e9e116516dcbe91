#pragma once
// Whether the editor that started this process also has GitHub Copilot: its
// extension folders (VS Code and its variants) and plugin folders (each
// JetBrains product) are scanned once per process; the client name is
// matched against the editors found at every call. Folders are only listed.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace global_config {

enum class ScanResult { Found, NotFound, Unreadable };

// True when the lower-cased name contains "github-copilot" or "github.copilot-".
bool is_copilot_entry(std::string_view name);

// A path component's text: nothing for no component or a text that is not
// UTF-8. The root is "/", the current folder ".", the parent "..".
std::optional<std::string> path_component_to_string(
    const std::optional<std::filesystem::path>& component);

// Lists the folder and stops at the first Copilot entry; a folder that cannot
// be listed is unreadable.
ScanResult scan_folder(const std::filesystem::path& folder);

// Full Unicode lower case.
std::string unicode_lower(std::string_view text);

// Where the editors keep their extensions: the local data folder (JetBrains)
// and the profile folder (VS Code). `system()` gives the user's own.
struct CopilotFolders {
  std::function<std::optional<std::filesystem::path>()> local_app_data;
  std::function<std::optional<std::filesystem::path>()> profile;

  static CopilotFolders system();
};

// (product folder or "vscode", scan result found or not found)
using Installation = std::pair<std::string, ScanResult>;

// The four values kept once computed, each in its own slot behind its own
// lock; a slot is filled with no lock held and never cleared.
class CopilotDetector {
 public:
  explicit CopilotDetector(CopilotFolders folders) : folders_(std::move(folders)) {}

  bool detect(const std::string& client);

  // The JetBrains products with a plugin folder; none when the data folder cannot be had.
  std::optional<std::vector<Installation>> jetbrains_list() const;
  // Found in any of the three VS Code folders, not found, or none when there
  // is no profile folder.
  std::optional<ScanResult> vscode_result() const;

 private:
  template <class T>
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
  };
  template <class T, class F>
  static T from_slot(Slot<T>& slot, F compute);

  std::vector<std::string> assistant_list();
  std::vector<Installation> installation_list();

  CopilotFolders folders_;
  Slot<std::optional<std::vector<Installation>>> jetbrains_;
  Slot<std::optional<ScanResult>> vscode_;
  Slot<std::vector<Installation>> installations_;
  Slot<std::vector<std::string>> assistants_;
};

// The process's detector over the user's folders.
bool detect_copilot(const std::string& client);

}  // namespace global_config

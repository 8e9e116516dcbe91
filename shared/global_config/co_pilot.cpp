/*
 * Detects Copilot by listing editor extension folders for entry names that carry a Copilot marker.
 * jetbrains_list scans each product's plugins folder under the local data folder, and
 * vscode_result scans the extensions folder of the VS Code profile folders. installation_list
 * joins both, and assistant_list keeps the names whose scan found Copilot. detect then matches the
 * client name against those names, with every list computed once per detector through from_slot.
 */
#include "shared/global_config/co_pilot.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/platform/folders.h"
#include "base/text/utf8.h"

namespace global_config {
namespace {

constexpr const char* kVsCodeFolders[] = {".vscode", ".vscode-insiders", ".vscode-oss"};

}  // namespace

std::string unicode_lower(std::string_view text) {
  // ICU works on UTF-16, so the text goes through UnicodeString; the root locale gives
  // language-neutral rules, the same on every machine.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool is_copilot_entry(std::string_view name) {
  const std::string lower = unicode_lower(name);
  return lower.find("github-copilot") != std::string::npos ||
         lower.find("github.copilot-") != std::string::npos;
}

std::optional<std::string> path_component_to_string(
    const std::optional<std::filesystem::path>& component) {
  // An empty path, for example the filename of a path ending in a separator, counts as no
  // component.
  if (!component || component->empty()) return std::nullopt;
  const std::string& text = component->native();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

ScanResult scan_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return ScanResult::Unreadable;
  // An error while advancing ends the listing with what was seen so far, so it reads as not found
  // rather than unreadable.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = path_component_to_string(it->path().filename());
    if (name && is_copilot_entry(*name)) return ScanResult::Found;
  }
  return ScanResult::NotFound;
}

CopilotFolders CopilotFolders::system() {
  return CopilotFolders{platform::local_app_data_folder, platform::profile_folder};
}

std::optional<std::vector<Installation>> CopilotDetector::jetbrains_list() const {
  const auto data = folders_.local_app_data ? folders_.local_app_data() : std::nullopt;
  if (!data) return std::nullopt;
  // Every entry of the JetBrains folder, its own path taken literally, so a
  // folder name with "*", "?" or "[" in it still counts as itself.
  const std::filesystem::path base = *data / "JetBrains";
  std::vector<std::filesystem::path> products;
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec);
  // If the JetBrains folder cannot be listed, ec is set and the loop never runs, so the result is
  // an empty list rather than none.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    products.push_back(it->path());
  }
  // Directory order is unspecified; sorting full paths that share one base orders products by
  // name, e.g. CLion2023.1 before IntelliJIdea2023.3.
  std::sort(products.begin(), products.end());
  std::vector<Installation> list;
  for (const auto& product : products) {
    const ScanResult result = scan_folder(product / "plugins");
    // A product with no plugins folder, or with a file by that name, is left out rather than
    // listed as not found.
    if (result == ScanResult::Unreadable) continue;
    auto name = path_component_to_string(product.filename());
    if (!name) continue;
    list.emplace_back(std::move(*name), result);
  }
  return list;
}

std::optional<ScanResult> CopilotDetector::vscode_result() const {
  for (const char* name : kVsCodeFolders) {
    const auto profile = folders_.profile ? folders_.profile() : std::nullopt;
    if (!profile) return std::nullopt;
    if (scan_folder(*profile / name / "extensions") == ScanResult::Found) return ScanResult::Found;
  }
  return ScanResult::NotFound;
}

template <class T, class F>
T CopilotDetector::from_slot(Slot<T>& slot, F compute) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.value) return *slot.value;
  }
  T value = compute();
  std::lock_guard lock(slot.mutex);
  slot.value = value;
  return value;
}

std::vector<Installation> CopilotDetector::installation_list() {
  return from_slot(installations_, [this] {
    auto list = from_slot(jetbrains_, [this] {
                  return jetbrains_list();
                }).value_or(std::vector<Installation>{});
    // VS Code goes last, named vscode, whether found or not; with no profile folder it is absent.
    if (auto vscode = from_slot(vscode_, [this] { return vscode_result(); })) {
      list.emplace_back("vscode", *vscode);
    }
    return list;
  });
}

std::vector<std::string> CopilotDetector::assistant_list() {
  return from_slot(assistants_, [this] {
    std::vector<std::string> names;
    for (const auto& [name, result] : installation_list()) {
      if (result == ScanResult::Found) names.push_back(name);
    }
    return names;
  });
}

bool CopilotDetector::detect(const std::string& client) {
  const std::string lower_client = unicode_lower(client);
  for (const auto& name : assistant_list()) {
    const std::string lower_name = unicode_lower(name);
    // Either lower-cased name may contain the other: client "IntelliJIdea2023.3 Ultimate" contains
    // intellijidea2023.3, and client intellij is contained in it; an empty client is contained in
    // any name, so it matches whenever any assistant exists.
    if (lower_name.find(lower_client) != std::string::npos ||
        lower_client.find(lower_name) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool detect_copilot(const std::string& client) {
  // Built on the first call, which the language makes thread-safe, and kept for the process, so
  // later calls reuse its stored lists.
  static auto* detector = new CopilotDetector(CopilotFolders::system());
  return detector->detect(client);
}

}  // namespace global_config

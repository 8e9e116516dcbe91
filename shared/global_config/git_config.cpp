/*
 * Reads git-style INI text and turns the user.email entry of one candidate file into a SHA-256 hex
 * digest. A candidate's path follows from its source and the places; the file is read whole, must
 * be valid UTF-8 and must parse, and only then is the marker stored and the e-mail looked up.
 */
#include "shared/global_config/git_config.h"

#include "base/digest/sha256.h"
#include "base/platform/files.h"
#include "base/platform/folders.h"
#include "base/text/utf8.h"

namespace global_config {
namespace {

std::string_view trim(std::string_view text) {
  // Only space, tab and carriage return count as blank, so CRLF lines lose their carriage return;
  // callers have already split on line feeds.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Opened as the program's own files are: a FIFO there must not hold the start.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return std::nullopt;
  auto text = file->read_all();
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> IniDocument::value(std::string_view section,
                                              std::string_view key) const {
  // Stops at the first section of that name even when the key is absent there, so a later section
  // with the same name is never searched.
  for (const Section& s : sections) {
    if (s.name != section) continue;
    for (const auto& [k, v] : s.entries) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<IniDocument> parse_ini(std::string_view text) {
  IniDocument document;
  // Entries above any header land in this unnamed section, so sections is never empty and back()
  // below always has a target.
  document.sections.push_back({});  // entries before the first section header
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // A bracket line must close with a bracket and hold a non-blank name, else the whole text is
      // refused; the name keeps any quoted subsection as written.
      if (line.back() != ']') return std::nullopt;
      std::string_view name = trim(line.substr(1, line.size() - 2));
      if (name.empty()) return std::nullopt;
      document.sections.push_back({std::string(name), {}});
      continue;
    }
    const auto equals = line.find('=');
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = equals == std::string_view::npos ? "" : trim(line.substr(equals + 1));
    if (key.empty()) return std::nullopt;
    // A value loses its quotation marks only if it has at least two characters and both starts and
    // ends with one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    document.sections.back().entries.emplace_back(std::string(key), std::string(value));
  }
  return document;
}

GitConfigPlaces GitConfigPlaces::system() {
  return {platform::profile_folder(), "/"};
}

std::optional<std::filesystem::path> git_config_candidate_path(GitUser::Source source,
                                                               const GitConfigPlaces& places) {
  switch (source) {
    case GitUser::Source::dgc:
      if (!places.profile) return std::nullopt;
      return *places.profile / ".gitconfig";
    case GitUser::Source::dcgdc:
      if (!places.profile) return std::nullopt;
      return *places.profile / ".config" / "git" / "config";
    case GitUser::Source::egc: return places.root / "etc" / "gitconfig";
    case GitUser::Source::ulegc: return places.root / "usr" / "local" / "etc" / "gitconfig";
  }
  return std::nullopt;
}

std::optional<IniDocument> read_git_config_candidate(GitUser::Source source,
                                                     const GitConfigPlaces& places) {
  auto path = git_config_candidate_path(source, places);
  if (!path) return std::nullopt;
  auto text = read_whole(*path);
  // A missing file, a failed read and bytes that are not UTF-8 all give none, as does a text that
  // parse_ini refuses.
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return parse_ini(*text);
}

std::string sha256_hex(std::string_view bytes) {
  return digest::sha256_hex(bytes);
}

std::optional<std::string> git_user_email_hash(GitUser::Source source,
                                               const GitConfigPlaces& places,
                                               defaults::PropertiesStore& store) {
  auto document = read_git_config_candidate(source, places);
  if (!document) return std::nullopt;
  // Reached only after the document parsed, so an unreadable or refused file leaves the store
  // untouched.
  store.set_session_property("has_g_c_file", "true");
  store.record_version_property("has_g_c_file", "true");
  auto email = document->value("user", "email");
  if (!email) return std::nullopt;
  return sha256_hex(*email);
}

}  // namespace global_config

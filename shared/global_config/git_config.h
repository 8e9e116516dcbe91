#pragma once
// The user's identity for the configuration: the SHA-256 of the e-mail in a
// git configuration file, never the address itself. Four files are looked
// at, two in the profile folder and two under the root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/defaults/properties.h"
#include "shared/global_config/value_types.h"

namespace global_config {

// An INI document: sections in file order, each with its entries in order.
struct IniDocument {
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  std::vector<Section> sections;

  // The first `key` of the first section `section`, both compared exactly.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;
};

// Reads a git-style INI text: "[section]" or "[section \"sub\"]" lines,
// "key = value" lines (a key alone is an empty value), "#" and ";" comments.
// A value wholly in double quotes loses them. None for a line of no such form.
std::optional<IniDocument> parse_ini(std::string_view text);

// Where the candidates lie: the profile folder (none when it cannot be had)
// and the root of the system files. Tests pass folders of their own, so that
// a machine's own /etc/gitconfig never counts.
struct GitConfigPlaces {
  std::optional<std::filesystem::path> profile;
  std::filesystem::path root = "/";

  // $HOME (else the passwd entry) and "/".
  static GitConfigPlaces system();
};

std::optional<std::filesystem::path> git_config_candidate_path(GitUser::Source source,
                                                               const GitConfigPlaces& places);

// The candidate's document, when the file exists, is UTF-8 and parses.
std::optional<IniDocument> read_git_config_candidate(GitUser::Source source,
                                                     const GitConfigPlaces& places);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The digest of user.email in the candidate, or none. A candidate that was
// read records "has_g_c_file" = "true" as a session and a version property of
// `store`, also when it holds no address.
std::optional<std::string> git_user_email_hash(GitUser::Source source,
                                               const GitConfigPlaces& places,
                                               defaults::PropertiesStore& store);

}  // namespace global_config

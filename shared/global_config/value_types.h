#pragma once
// The enumerations and nested records that keys of the configuration hold,
// with their one reader (shared by the text and the in-memory path) and their
// one written form.
//
// Every program of the product writes the same file, so a save must give back
// what this one does not understand: a name that a catch-all enumeration does
// not know is kept and written as read, and members of nested records that
// are not fields are kept and written after the fields.

#include <array>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/decode.h"
#include "base/json/value.h"

namespace global_config {

enum class BetaEnabled { Yes, No };
enum class SemanticStatus { Enabled, Unspecified, Suppressed };
enum class DiveCompletionsWorkMode { CloudOnly, LocalOnly, Hybrid };
enum class HostedDiveCompletionsEnabled { Enabled, ForWhitelistOnly, Disabled };
enum class LocalEnabled { No, Yes, Unset };
enum class LocalModelSize { XSmall, Small, Medium };
enum class OnboardingModelType { Cloud, Local };

// Names in declaration order; `catch_all` says whether an unknown name reads
// as the last value or is refused.
template <class E>
struct EnumNames;

template <>
struct EnumNames<BetaEnabled> {
  static constexpr std::array<std::string_view, 2> names{"Yes", "No"};
  static constexpr bool catch_all = true;
};
template <>
struct EnumNames<SemanticStatus> {
  static constexpr std::array<std::string_view, 3> names{"Enabled", "Unspecified", "Suppressed"};
  static constexpr bool catch_all = true;
};
template <>
struct EnumNames<DiveCompletionsWorkMode> {
  static constexpr std::array<std::string_view, 3> names{"CloudOnly", "LocalOnly", "Hybrid"};
  static constexpr bool catch_all = false;
};
template <>
struct EnumNames<HostedDiveCompletionsEnabled> {
  static constexpr std::array<std::string_view, 3> names{"Enabled", "ForWhitelistOnly", "Disabled"};
  static constexpr bool catch_all = true;
};
template <>
struct EnumNames<LocalEnabled> {
  static constexpr std::array<std::string_view, 3> names{"No", "Yes", "Unset"};
  static constexpr bool catch_all = true;
};
template <>
struct EnumNames<LocalModelSize> {
  static constexpr std::array<std::string_view, 3> names{"XSmall", "Small", "Medium"};
  static constexpr bool catch_all = false;
};
template <>
struct EnumNames<OnboardingModelType> {
  static constexpr std::array<std::string_view, 2> names{"Cloud", "Local"};
  static constexpr bool catch_all = true;
};

template <class E>
std::string_view name_of(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// A value of a catch-all enumeration. A name that names no value reads as the
// last value, and the name is kept so that a save writes it back unchanged:
// another program of the product may know it.
template <class E>
struct OpenEnum {
  E value = static_cast<E>(EnumNames<E>::names.size() - 1);
  // The name as read, when it named no value.
  std::optional<std::string> unknown_name;

  OpenEnum() = default;
  OpenEnum(E v) : value(v) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const OpenEnum&, const OpenEnum&) = default;
  friend bool operator==(const OpenEnum& a, E b) { return a.value == b; }
};

// Where the user's git identity was found, with its digest.
struct GitUser {
  enum class Source { dgc, dcgdc, egc, ulegc };
  Source source = Source::dgc;
  std::string digest;

  friend bool operator==(const GitUser&, const GitUser&) = default;
};

inline constexpr std::array<std::string_view, 4> kGitUserSources{"dgc", "dcgdc", "egc", "ulegc"};

struct OnboardingConfig {
  std::optional<OpenEnum<OnboardingModelType>> model_type;
  bool skipped_login = false;
  bool completed = false;
  // Members that are not fields, in the order read.
  json::Value unknown_members = json::Value::object();

  friend bool operator==(const OnboardingConfig&, const OnboardingConfig&) = default;
};

struct InlineSuggestionsModeClients {
  std::vector<std::string> clients;
  json::Value unknown_members = json::Value::object();

  friend bool operator==(const InlineSuggestionsModeClients&,
                         const InlineSuggestionsModeClients&) = default;
};

struct FileExclusionMask {
  std::string raw_input;
  std::string raw_extension;
  std::string lower_case_extension;
  std::string glob_string;
  json::Value unknown_members = json::Value::object();

  friend bool operator==(const FileExclusionMask&, const FileExclusionMask&) = default;
};

struct ExclusionContainer {
  std::vector<FileExclusionMask> masks;
  json::Value unknown_members = json::Value::object();

  friend bool operator==(const ExclusionContainer&, const ExclusionContainer&) = default;
};

using SemanticStatusMap = std::map<std::string, OpenEnum<SemanticStatus>>;

// Readers, found by json::decode through argument-dependent lookup. A null
// is refused here; optional keys take it as none before these are asked.
template <class E>
std::expected<OpenEnum<E>, json::Error> json_decode(json::Node node,
                                                    std::type_identity<OpenEnum<E>>);
std::expected<DiveCompletionsWorkMode, json::Error> json_decode(
    json::Node node, std::type_identity<DiveCompletionsWorkMode>);
std::expected<LocalModelSize, json::Error> json_decode(json::Node node,
                                                       std::type_identity<LocalModelSize>);
std::expected<GitUser, json::Error> json_decode(json::Node node, std::type_identity<GitUser>);
std::expected<OnboardingConfig, json::Error> json_decode(json::Node node,
                                                         std::type_identity<OnboardingConfig>);
std::expected<InlineSuggestionsModeClients, json::Error> json_decode(
    json::Node node, std::type_identity<InlineSuggestionsModeClients>);
std::expected<ExclusionContainer, json::Error> json_decode(json::Node node,
                                                           std::type_identity<ExclusionContainer>);
std::expected<FileExclusionMask, json::Error> json_decode(json::Node node,
                                                          std::type_identity<FileExclusionMask>);

extern template std::expected<OpenEnum<BetaEnabled>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<BetaEnabled>>);
extern template std::expected<OpenEnum<SemanticStatus>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<SemanticStatus>>);
extern template std::expected<OpenEnum<HostedDiveCompletionsEnabled>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<HostedDiveCompletionsEnabled>>);
extern template std::expected<OpenEnum<LocalEnabled>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<LocalEnabled>>);
extern template std::expected<OpenEnum<OnboardingModelType>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<OnboardingModelType>>);

// Written forms.
template <class E>
json::Value to_json(const OpenEnum<E>& value) {
  if (value.unknown_name) return *value.unknown_name;
  return std::string(name_of(value.value));
}
template <class E>
requires std::is_enum_v<E> json::Value to_json(E value) {
  return std::string(name_of(value));
}
json::Value to_json(const GitUser& value);
json::Value to_json(const OnboardingConfig& value);
json::Value to_json(const InlineSuggestionsModeClients& value);
json::Value to_json(const FileExclusionMask& value);
json::Value to_json(const ExclusionContainer& value);
json::Value to_json(const SemanticStatusMap& value);

// Reads the fields of a record from an object (members in any order, fields
// named twice refused, other members kept in `unknown_members`) or from an
// array of the field values in order. `required_in_array` says which fields a
// short array may not leave out; the others then take their absent values.
// Too many elements: on the text path "trailing characters" at the first
// extra one, in memory "invalid length N, expected fewer elements in array".
std::expected<void, json::Error> read_fields(json::Node node, std::string_view record,
                                             std::span<const json::Field> fields,
                                             json::Value& unknown_members,
                                             bool (*required_in_array)(std::size_t index));

// Appends the members that a record kept to its written object.
void append_unknown(json::Value& object, const json::Value& unknown_members);

}  // namespace global_config

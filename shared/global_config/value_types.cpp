/*
 * JSON readers and writers for the configuration's value types. An enumeration is read either from
 * its name as a string or from a one-member object mapping the name to null. Closed enumerations
 * reject unknown names, while `OpenEnum` keeps them in `unknown_name`. Records go through
 * `read_fields`, which accepts an object or a positional array, rejects duplicate known keys and
 * collects unrecognised members in `unknown_members`. The `to_json` writers append those members
 * after the known keys, so they survive a read-and-write round trip.
 */
#include "shared/global_config/value_types.h"

#include <fmt/format.h>

#include <algorithm>

namespace global_config {
namespace {

// Marks every position as required, so a record read from an array with fewer elements than fields
// always fails.
bool all_required(std::size_t) {
  return true;
}

// The name that an enumeration value is written as: a string, or an object
// whose one member is the name with null. `unit_value` checks that null.
struct VariantName {
  std::string name;
  json::Node at;
  std::optional<json::Node> member_value;
};

// For a string, `at` is the string node and there is no member value. For a one-member object,
// `at` and `member_value` are both that member's value. An object with zero or several members
// fails as "map with a single key", and any other type fails as "string or map".
std::expected<VariantName, json::Error> variant_name(json::Node node) {
  if (node->is_string()) return VariantName{node->get<std::string>(), node, std::nullopt};
  if (node->is_object()) {
    if (node->size() != 1) {
      return std::unexpected(json::invalid_value(node, "map with a single key"));
    }
    auto member = *node.members().begin();
    return VariantName{member.key, member.value, member.value};
  }
  return std::unexpected(json::invalid_type(node, "string or map"));
}

// Strings pass as is; an object form passes only when its single member's value is null.
std::expected<void, json::Error> unit_value(const VariantName& variant) {
  if (variant.member_value && !(*variant.member_value)->is_null()) {
    return std::unexpected(json::invalid_type(*variant.member_value, "unit"));
  }
  return {};
}

// The position of the name in `EnumNames<E>::names` is cast to `E`, so the names must be listed in
// the enumerators' order starting at 0. Example: "Hybrid" and {"Hybrid": null} read the same
// value, while {"Hybrid": 1} fails the unit check.
template <class E>
std::expected<E, json::Error> read_closed_enum(json::Node node) {
  auto variant = variant_name(node);
  if (!variant) return std::unexpected(std::move(variant.error()));
  const auto& names = EnumNames<E>::names;
  auto found = std::find(names.begin(), names.end(), variant->name);
  if (found == names.end()) {
    // An unknown name is reported at `variant->at` and lists the accepted names; the unit check is
    // never reached.
    return std::unexpected(json::unknown_variant(variant->at, variant->name, names));
  }
  if (auto unit = unit_value(*variant); !unit) return std::unexpected(std::move(unit.error()));
  return static_cast<E>(found - names.begin());
}

// The field bindings in `fields` refer to members of `out`, so `out` must live until the read
// ends; it is then moved into the result. On failure, `out` is left partly filled and discarded.
template <class T>
std::expected<T, json::Error> read_record_of(json::Node node, std::string_view record, T& out,
                                             std::initializer_list<json::Field> fields) {
  auto read = read_fields(node, record, std::span(fields.begin(), fields.size()),
                          out.unknown_members, all_required);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(out);
}

json::Error too_many_elements(json::Node array, json::Node first_extra) {
  // Only text read straight into the record has positions.
  if (array.position().line != 0) {
    // The error points at where the first surplus element starts, as a syntax error would when
    // reading text.
    const json::Position at = first_extra.start_position();
    return json::Error(json::ErrorCategory::Syntax, "trailing characters", at.line, at.column);
  }
  // Without positions, the error reports the array's full size.
  return json::invalid_length(array, array->size(), "fewer elements in array");
}

}  // namespace

template <class E>
std::expected<OpenEnum<E>, json::Error> json_decode(json::Node node,
                                                    std::type_identity<OpenEnum<E>>) {
  auto variant = variant_name(node);
  if (!variant) return std::unexpected(std::move(variant.error()));
  // Unlike the closed reader, the unit check runs before the name lookup, so {"Anything": 3} fails
  // even when the name is unknown. An unknown bare name is kept rather than rejected.
  if (auto unit = unit_value(*variant); !unit) return std::unexpected(std::move(unit.error()));
  const auto& names = EnumNames<E>::names;
  auto found = std::find(names.begin(), names.end(), variant->name);
  OpenEnum<E> out;
  if (found == names.end()) {
    out.unknown_name = std::move(variant->name);
  } else {
    out.value = static_cast<E>(found - names.begin());
  }
  return out;
}

// The template is defined only in this file, so these instantiations are the only `OpenEnum`
// readers that other files can link against.
template std::expected<OpenEnum<BetaEnabled>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<BetaEnabled>>);
template std::expected<OpenEnum<SemanticStatus>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<SemanticStatus>>);
template std::expected<OpenEnum<HostedDiveCompletionsEnabled>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<HostedDiveCompletionsEnabled>>);
template std::expected<OpenEnum<LocalEnabled>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<LocalEnabled>>);
template std::expected<OpenEnum<OnboardingModelType>, json::Error> json_decode(
    json::Node, std::type_identity<OpenEnum<OnboardingModelType>>);

std::expected<DiveCompletionsWorkMode, json::Error> json_decode(
    json::Node node, std::type_identity<DiveCompletionsWorkMode>) {
  return read_closed_enum<DiveCompletionsWorkMode>(node);
}

std::expected<LocalModelSize, json::Error> json_decode(json::Node node,
                                                       std::type_identity<LocalModelSize>) {
  return read_closed_enum<LocalModelSize>(node);
}

std::expected<GitUser, json::Error> json_decode(json::Node node, std::type_identity<GitUser>) {
  // A bare name has no digest to carry, so it is rejected with the newtype-variant message before
  // the lookup.
  if (node->is_string()) {
    return std::unexpected(node.error("invalid type: unit variant, expected newtype variant"));
  }
  auto variant = variant_name(node);
  if (!variant) return std::unexpected(std::move(variant.error()));
  auto found = std::find(kGitUserSources.begin(), kGitUserSources.end(), variant->name);
  if (found == kGitUserSources.end()) {
    return std::unexpected(json::unknown_variant(variant->at, variant->name, kGitUserSources));
  }
  // The string form was rejected above, so `member_value` is always set here; the digest must be a
  // JSON string.
  auto digest = json::read_string(*variant->member_value);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return GitUser{static_cast<GitUser::Source>(found - kGitUserSources.begin()), std::move(*digest)};
}

std::expected<OnboardingConfig, json::Error> json_decode(json::Node node,
                                                         std::type_identity<OnboardingConfig>) {
  OnboardingConfig out;
  // `model_type` may be missing, while `skipped_login` and `completed` must be present, both by
  // key and in array form.
  return read_record_of(node, "OnboardingConfig", out,
                        {json::optional("model_type", out.model_type),
                         json::required("skipped_login", out.skipped_login),
                         json::required("completed", out.completed)});
}

std::expected<InlineSuggestionsModeClients, json::Error> json_decode(
    json::Node node, std::type_identity<InlineSuggestionsModeClients>) {
  InlineSuggestionsModeClients out;
  return read_record_of(node, "InlineSuggestionsModeClients", out,
                        {json::required("clients", out.clients)});
}

std::expected<ExclusionContainer, json::Error> json_decode(json::Node node,
                                                           std::type_identity<ExclusionContainer>) {
  ExclusionContainer out;
  return read_record_of(node, "ExclusionContainer", out, {json::required("masks", out.masks)});
}

std::expected<FileExclusionMask, json::Error> json_decode(json::Node node,
                                                          std::type_identity<FileExclusionMask>) {
  FileExclusionMask out;
  return read_record_of(node, "FileExclusionMask", out,
                        {json::required("raw_input", out.raw_input),
                         json::required("raw_extension", out.raw_extension),
                         json::required("lower_case_extension", out.lower_case_extension),
                         json::required("glob_string", out.glob_string)});
}

// Object form: keys not in `fields` are copied into `unknown_members`, and a repeated one
// overwrites the earlier copy. A repeated known key fails as a duplicate. A missing required field
// fails, and a missing optional field gets `absent()`. Array form: elements fill the fields by
// position, surplus elements fail, and a short array is checked per index by `required_in_array`.
// Example: 2 elements for `FileExclusionMask`'s 4 fields fail with length 2 and "struct
// FileExclusionMask with 4 elements".
std::expected<void, json::Error> read_fields(json::Node node, std::string_view record,
                                             std::span<const json::Field> fields,
                                             json::Value& unknown_members,
                                             bool (*required_in_array)(std::size_t index)) {
  const std::size_t count = fields.size();
  if (node->is_object()) {
    std::vector<bool> seen(count, false);
    for (auto member : node.members()) {
      auto field = std::find_if(fields.begin(), fields.end(),
                                [&](const json::Field& f) { return f.name == member.key; });
      if (field == fields.end()) {
        unknown_members[member.key] = member.value.value();
        continue;
      }
      const auto index = static_cast<std::size_t>(field - fields.begin());
      if (seen[index]) return std::unexpected(json::duplicate_field(member.value, member.key));
      seen[index] = true;
      // Reading stops at the first failing field, so later fields stay unread while earlier ones
      // keep their values.
      if (auto read = field->read(member.value); !read) return read;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (seen[i]) continue;
      if (fields[i].presence == json::Field::Presence::Required) {
        return std::unexpected(json::missing_field(node, fields[i].name));
      }
      fields[i].absent();
    }
    return {};
  }
  if (node->is_array()) {
    std::size_t i = 0;
    for (json::Node element : node.elements()) {
      // `i == count` means this element has no field left to fill.
      if (i == count) return std::unexpected(too_many_elements(node, element));
      if (auto read = fields[i].read(element); !read) return read;
      ++i;
    }
    for (; i < count; ++i) {
      if (required_in_array(i)) {
        return std::unexpected(json::invalid_length(
            node, i,
            fmt::format("struct {} with {} element{}", record, count, count == 1 ? "" : "s")));
      }
      fields[i].absent();
    }
    return {};
  }
  // Scalars and null are rejected, naming the record that was expected.
  return std::unexpected(json::invalid_type(node, fmt::format("struct {}", record)));
}

// Existing keys are overwritten. Callers run this last, after the known keys are written.
void append_unknown(json::Value& object, const json::Value& unknown_members) {
  for (const auto& [key, value] : unknown_members.items()) object[key] = value;
}

json::Value to_json(const GitUser& value) {
  json::Value out = json::Value::object();
  // Writes the single-member object that the `GitUser` reader expects, keyed by the source's name.
  out[std::string(kGitUserSources[static_cast<std::size_t>(value.source)])] = value.digest;
  return out;
}

json::Value to_json(const OnboardingConfig& value) {
  json::Value out = json::Value::object();
  // A missing `model_type` is written as an explicit null rather than left out.
  out["model_type"] = value.model_type ? to_json(*value.model_type) : json::Value();
  out["skipped_login"] = value.skipped_login;
  out["completed"] = value.completed;
  append_unknown(out, value.unknown_members);
  return out;
}

json::Value to_json(const InlineSuggestionsModeClients& value) {
  json::Value out = json::Value::object();
  out["clients"] = value.clients;
  append_unknown(out, value.unknown_members);
  return out;
}

json::Value to_json(const FileExclusionMask& value) {
  json::Value out = json::Value::object();
  out["raw_input"] = value.raw_input;
  out["raw_extension"] = value.raw_extension;
  out["lower_case_extension"] = value.lower_case_extension;
  out["glob_string"] = value.glob_string;
  append_unknown(out, value.unknown_members);
  return out;
}

json::Value to_json(const ExclusionContainer& value) {
  json::Value masks = json::Value::array();
  for (const FileExclusionMask& mask : value.masks) masks.push_back(to_json(mask));
  json::Value out = json::Value::object();
  out["masks"] = std::move(masks);
  append_unknown(out, value.unknown_members);
  return out;
}

// One member per entry, keyed as in the map, with each status written by its own `to_json`; the
// map has no unknown members to append.
json::Value to_json(const SemanticStatusMap& value) {
  json::Value out = json::Value::object();
  for (const auto& [key, status] : value) out[key] = to_json(status);
  return out;
}

}  // namespace global_config

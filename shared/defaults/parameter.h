#pragma once
// The value of one experiment flag, as the product's other programs store it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "base/json/decode.h"

namespace defaults {

struct Parameter {
  // Any JSON value; null is a present value. Numbers keep their kind
  // (unsigned, signed, floating point) and objects their key order.
  json::Value value;
  std::optional<std::string> variant_name;  // "variantName"

  bool operator==(const Parameter&) const = default;
};

// Flag lookups sit on other components' feature checks: a name given as a
// string_view is looked up without building a string.
struct FlagNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

// Flag name to value; a name given twice keeps its later entry.
using Flags = std::unordered_map<std::string, Parameter, FlagNameHash, std::equal_to<>>;

std::expected<Parameter, json::Error> json_decode(json::Node node, std::type_identity<Parameter>);
std::expected<Flags, json::Error> read_flags(json::Node node);

// Any stored JSON value as a plain value. Stored objects are parsed keeping
// every member (so that records can refuse a field given twice); inside a
// free-form value a key given twice keeps its first place and its last value.
json::Value read_any_value(json::Node node);

}  // namespace defaults

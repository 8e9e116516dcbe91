#pragma once
// Typed decoding: turns JSON values into the program's records, with one
// wording for every failure:
//   missing field `f`                 duplicate field `f` (from the reader)
//   unknown field `f`, expected ...   unknown variant `v`, expected one of ...
//   invalid type: <found>, expected <what>
//   invalid value: <found>, expected <what>
//   invalid length <n>, expected <what>
// where <found> is null, boolean `true`, integer `5`, floating point `1.5`,
// string "text", sequence or map. Nodes of a document read in the plain wording
// get sentences that name the member's key instead:
//   "key" must be <expected>, found a string     "key" holds 300, which is not ...
//   the key "f" is given twice                   "key" lacks the key "f"
//
// A record is read in object form (members matched by exact name, in any
// order) or in array form (one element per field, in declaration order):
//
//   RunSettings run;
//   auto read = json::read_record(node, "RunSettings", {
//       json::required("is_enabled", run.is_enabled),
//       json::optional("override_beams", run.override_beams),
//       json::defaulted("force_local_hub", run.force_local_hub, false)});
//
// Types that json::decode<T> does not know are decoded through a function
//   std::expected<T, json::Error> json_decode(json::Node, std::type_identity<T>)
// found by argument-dependent lookup (declare it beside T).

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/document.h"
#include "base/json/error.h"
#include "base/json/reader.h"
#include "base/json/value.h"

namespace json {

// How error texts name a value that was found: null, boolean `true`, ...
std::string describe(const Value& value);

Error invalid_type(Node at, std::string_view expected);
Error invalid_value(Node at, std::string_view found, std::string_view expected);
// Names the value found at `at` in the node's wording.
Error invalid_value(Node at, std::string_view expected);
// Points at the end of the array or object whose length is wrong.
Error invalid_length(Node container, std::size_t length, std::string_view expected);
// Points at the end of the object.
Error missing_field(Node object, std::string_view field);
Error unknown_field(Node at, std::string_view field, std::span<const std::string_view> expected);
Error unknown_variant(Node at, std::string_view variant,
                      std::span<const std::string_view> expected);
// A member given twice; `value` is the second one's value.
Error duplicate_field(Node value, std::string_view field);

std::expected<bool, Error> read_bool(Node node);
std::expected<std::string, Error> read_string(Node node);
std::expected<double, Error> read_f64(Node node);
// `expected` names the type in errors ("u32").
std::expected<std::uint64_t, Error> read_unsigned(Node node, std::uint64_t max,
                                                  std::string_view expected);
std::expected<std::int64_t, Error> read_signed(Node node, std::int64_t min, std::int64_t max,
                                               std::string_view expected);

// A unit enumeration written as its variant name, or as an object whose one
// key is the name and whose value is null. Gives the index into `names`.
std::expected<std::size_t, Error> read_unit_variant(Node node, std::string_view enum_name,
                                                    std::span<const std::string_view> names);

template <class E, std::size_t N>
std::expected<E, Error> read_enum(Node node, std::string_view enum_name,
                                  const std::array<std::string_view, N>& names) {
  auto index = read_unit_variant(node, enum_name, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsStringMap = false;
template <class T, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, T, C, A>> = true;

template <class T>
consteval std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "integer";
}
}  // namespace detail

template <class T>
std::expected<T, Error> decode(Node node);

// Decodes each element with `element` (a function Node -> expected<T, Error>).
template <class F>
auto read_list(Node node, F element)
    -> std::expected<std::vector<typename std::invoke_result_t<F, Node>::value_type>, Error> {
  using T = typename std::invoke_result_t<F, Node>::value_type;
  if (!node->is_array()) {
    return std::unexpected(
        invalid_type(node, node.wording() == Wording::Plain ? "an array" : "a sequence"));
  }
  std::vector<T> out;
  out.reserve(node->size());
  for (Node child : node.elements()) {
    auto item = element(child);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
std::expected<T, Error> decode(Node node) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(node);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(node);
  } else if constexpr (std::is_same_v<T, Value>) {
    return node.value();
  } else if constexpr (std::is_floating_point_v<T>) {
    auto d = read_f64(node);
    if (!d) return std::unexpected(std::move(d.error()));
    return static_cast<T>(*d);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto u = read_unsigned(node, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!u) return std::unexpected(std::move(u.error()));
    return static_cast<T>(*u);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto i = read_signed(node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         detail::integer_name<T>());
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<T>(*i);
  } else if constexpr (detail::kIsOptional<T>) {
    if (node->is_null()) return T{};
    auto inner = decode<typename T::value_type>(node);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (detail::kIsVector<T>) {
    return read_list(node, [](Node n) { return decode<typename T::value_type>(n); });
  } else if constexpr (detail::kIsStringMap<T>) {
    if (!node->is_object()) {
      return std::unexpected(
          invalid_type(node, node.wording() == Wording::Plain ? "an object" : "a map"));
    }
    T out;
    for (auto member : node.members()) {
      auto item = decode<typename T::mapped_type>(member.value);
      if (!item) return std::unexpected(std::move(item.error()));
      out.insert_or_assign(member.key, std::move(*item));
    }
    return out;
  } else {
    return json_decode(node, std::type_identity<T>{});
  }
}

// One field of a record for read_record.
struct Field {
  enum class Presence { Required, Optional, Defaulted };
  std::string_view name;
  Presence presence = Presence::Required;
  // Decodes the member's value and stores it.
  std::function<std::expected<void, Error>(Node)> read;
  // Stores the value of a member that is not there (Optional and Defaulted).
  std::function<void()> absent;
};

namespace detail {
template <class T, class F>
std::function<std::expected<void, Error>(Node)> store_into(T& out, F decoder) {
  return [&out, decoder](Node node) -> std::expected<void, Error> {
    auto v = decoder(node);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
}
}  // namespace detail

// A member that must be there.
template <class T, class F>
Field required(std::string_view name, T& out, F decoder) {
  return Field{name, Field::Presence::Required, detail::store_into(out, decoder), {}};
}
template <class T>
Field required(std::string_view name, T& out) {
  return required(name, out, [](Node n) { return decode<T>(n); });
}

// A member that may be missing or null; both leave `out` empty.
// `decoder` decodes the inner value.
template <class T, class F>
Field optional(std::string_view name, std::optional<T>& out, F decoder) {
  return Field{name, Field::Presence::Optional,
               [&out, decoder](Node node) -> std::expected<void, Error> {
                 if (node->is_null()) {
                   out.reset();
                   return {};
                 }
                 auto v = decoder(node);
                 if (!v) return std::unexpected(std::move(v.error()));
                 out = std::move(*v);
                 return {};
               },
               [&out] { out.reset(); }};
}
template <class T>
Field optional(std::string_view name, std::optional<T>& out) {
  return optional(name, out, [](Node n) { return decode<T>(n); });
}

// A member that may be missing, in which case `out` takes `fallback`; when
// present it must decode as T.
template <class T, class F>
Field defaulted(std::string_view name, T& out, T fallback, F decoder) {
  return Field{name, Field::Presence::Defaulted, detail::store_into(out, decoder),
               [&out, fallback = std::move(fallback)] { out = fallback; }};
}
template <class T>
Field defaulted(std::string_view name, T& out, T fallback) {
  return defaulted(name, out, std::move(fallback), [](Node n) { return decode<T>(n); });
}

enum class UnknownFields { Skip, Refuse };

struct RecordOptions {
  UnknownFields unknown_fields = UnknownFields::Skip;
  // Whether the record may also be written as an array of its field values.
  bool array_form = true;
  // The error for an array with more values than fields, made after the
  // fields' values were read; when empty, the invalid length of the record.
  std::function<Error(Node array)> too_many_values;
};

// A record that comes as an object only; unknown members are skipped.
inline const RecordOptions kObjectForm{UnknownFields::Skip, false, {}};

// Reads a record named `record` ("Settings": errors expect "struct Settings"
// and "struct Settings with 4 elements"). Members are decoded in text order;
// the first failure ends the read. Missing required members are reported
// after that, the first in declaration order.
std::expected<void, Error> read_record(Node node, std::string_view record,
                                       std::initializer_list<Field> fields,
                                       const RecordOptions& options = {});

// Parses `text` and decodes it as T; errors carry the line and column.
template <class T>
std::expected<T, Error> decode_text(std::string_view text, const ReadOptions& options = {}) {
  auto document = parse_document(text, options);
  if (!document) return std::unexpected(std::move(document.error()));
  return decode<T>(document->node());
}

}  // namespace json

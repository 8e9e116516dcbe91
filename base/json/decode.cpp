/*
 * Turns JSON values into typed results and builds the error for each way a value can fail. Every
 * error has two wordings, chosen by the node's wording(). The standard one uses backticked names
 * and terms such as "sequence" and "map"; the Plain one names the offending key and the kind of
 * value found. The readers check a value's type and range, then pass the Node to these builders so
 * each message carries its place. read_record drives each Field's read callback and calls absent()
 * for fields it did not see.
 */
#include "base/json/decode.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/json/texts.h"
#include "base/json/writer.h"
#include "base/text/debug_quoted.h"

namespace json {
namespace {

// fmt's shortest form drops the point for whole values, so 1.0 would read "1". ".0" is appended
// unless a point, an exponent, or the "n" of nan or inf is already there.
std::string format_float(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// "<q>a<q>", "<q>a<q> or <q>b<q>", "one of <q>a<q>, <q>b<q>, <q>c<q>".
std::string quoted_names(std::span<const std::string_view> names, std::string_view q) {
  if (names.size() == 1) return fmt::format("{0}{1}{0}", q, names[0]);
  if (names.size() == 2) return fmt::format("{0}{1}{0} or {0}{2}{0}", q, names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{0}{1}{0}", q, names[i]);
  }
  return out;
}

// With no names this gives e.g. "there are no fields"; otherwise "expected " and the names in
// backticks.
std::string list_names(std::span<const std::string_view> names, std::string_view what) {
  if (names.empty()) return fmt::format("there are no {}", what);
  return "expected " + quoted_names(names, "`");
}

bool plain(Node node) {
  return node.wording() == Wording::Plain;
}

// Plain: what kind of value was found.
std::string kind_of(const Value& value) {
  // Binary and discarded values fall through to "a value".
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: return "a number";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    default: return "a value";
  }
}

// Plain: the value itself when it is short to show, else its kind.
std::string shown(const Value& value) {
  // Arrays and objects are named by kind, and strings are quoted; numbers, booleans and null are
  // written as compact JSON.
  if (value.is_array() || value.is_object()) return kind_of(value);
  if (value.is_string()) return text::quote_outside(value.get_ref<const std::string&>());
  return write_compact(value);
}

// Plain: the names in double quotes.
std::string plain_names(std::span<const std::string_view> names) {
  return quoted_names(names, "\"");
}

// The expectation in the node's wording.
std::string_view expecting(Node node, std::string_view standard, std::string_view plain_words) {
  // The result views one of its arguments; in read_unsigned and read_signed it may view the local
  // range text, which lives until that function returns.
  return plain(node) ? plain_words : standard;
}

}  // namespace

namespace texts {

// The Plain form quotes the key in the default style; the standard form quotes it with backticks.
std::string duplicate_key(Wording wording, std::string_view key) {
  if (wording == Wording::Plain) {
    return fmt::format("the key {} is given twice", text::quote_outside(key));
  }
  return fmt::format("duplicate field {}", text::quote_outside(key, '`'));
}

}  // namespace texts

// The standard wording's name for a value: 3 is "integer `3`", 1.0 is "floating point `1.0`", an
// array is "sequence" and an object is "map".
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Value::value_t::string:
      return "string " + text::quote_outside(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: return "discarded value";
  }
  return "value";
}

// Plain names the key when the node has one ("... must be a number, found a string"), and
// otherwise says "expected ..., found ...". The standard form names the described value: "invalid
// type: map, expected a string".
Error invalid_type(Node at, std::string_view expected) {
  if (plain(at)) {
    if (at.key() == nullptr) {
      return at.error(fmt::format("expected {}, found {}", expected, kind_of(at.value())));
    }
    return at.error(fmt::format("{} must be {}, found {}", text::quote_outside(*at.key()), expected,
                                kind_of(at.value())));
  }
  return at.error(fmt::format("invalid type: {}, expected {}", describe(at.value()), expected));
}

// found arrives already worded; the overload below picks the shown value for Plain and the
// description otherwise.
Error invalid_value(Node at, std::string_view found, std::string_view expected) {
  if (plain(at)) {
    if (at.key() == nullptr) return at.error(fmt::format("{} is not {}", found, expected));
    return at.error(fmt::format("{} holds {}, which is not {}", text::quote_outside(*at.key()),
                                found, expected));
  }
  return at.error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_value(Node at, std::string_view expected) {
  return invalid_value(at, plain(at) ? shown(at.value()) : describe(at.value()), expected);
}

// Uses singular "element" for a length of 1; reported through error_at_end, not error.
Error invalid_length(Node container, std::size_t length, std::string_view expected) {
  if (plain(container)) {
    const std::string subject =
        container.key() ? text::quote_outside(*container.key()) : std::string("the array");
    return container.error_at_end(fmt::format("{} holds {} element{}, which is not {}", subject,
                                              length, length == 1 ? "" : "s", expected));
  }
  return container.error_at_end(fmt::format("invalid length {}, expected {}", length, expected));
}

// Reported through error_at_end of the object that lacks the key; the field name is set inside
// double quotes in Plain and backticks in standard.
Error missing_field(Node object, std::string_view field) {
  if (plain(object)) {
    if (object.key() == nullptr) {
      return object.error_at_end(fmt::format("the key \"{}\" is missing", field));
    }
    return object.error_at_end(
        fmt::format("{} lacks the key \"{}\"", text::quote_outside(*object.key()), field));
  }
  return object.error_at_end(fmt::format("missing field `{}`", field));
}

// Plain reports at the key through error_at_key, standard through error. With no expected names,
// Plain says "is not allowed" and standard says "there are no fields".
Error unknown_field(Node at, std::string_view field, std::span<const std::string_view> expected) {
  if (plain(at)) {
    if (expected.empty()) {
      return at.error_at_key(fmt::format("the key {} is not allowed", text::quote_outside(field)));
    }
    return at.error_at_key(
        fmt::format("the key {} is not {}", text::quote_outside(field), plain_names(expected)));
  }
  return at.error(fmt::format("unknown field {}, {}", text::quote_outside(field, '`'),
                              list_names(expected, "fields")));
}

// Plain goes through invalid_value with the quoted variant as what was found, ending in the
// allowed names, or in "allowed" when there are none.
Error unknown_variant(Node at, std::string_view variant,
                      std::span<const std::string_view> expected) {
  if (plain(at)) {
    const std::string found = text::quote_outside(variant);
    return invalid_value(at, found, expected.empty() ? "allowed" : plain_names(expected));
  }
  return at.error(fmt::format("unknown variant {}, {}", text::quote_outside(variant, '`'),
                              list_names(expected, "variants")));
}

// Both wordings share the text of texts::duplicate_key; only Plain places it at the key.
Error duplicate_field(Node value, std::string_view field) {
  const std::string description = texts::duplicate_key(value.wording(), field);
  return plain(value) ? value.error_at_key(description) : value.error(description);
}

std::expected<bool, Error> read_bool(Node node) {
  if (!node->is_boolean()) return std::unexpected(invalid_type(node, "a boolean"));
  return node->get<bool>();
}

std::expected<std::string, Error> read_string(Node node) {
  if (!node->is_string()) return std::unexpected(invalid_type(node, "a string"));
  return node->get_ref<const std::string&>();
}

// Any number is accepted, integers included, and read as a double.
std::expected<double, Error> read_f64(Node node) {
  if (!node->is_number())
    return std::unexpected(invalid_type(node, expecting(node, "f64", "a number")));
  return node->get<double>();
}

// Signed integers are accepted when not negative. With max 65535, -1 and 70000 give invalid_value,
// while a string gives invalid_type. The Plain message states the range: "a whole number from 0 to
// 65535".
std::expected<std::uint64_t, Error> read_unsigned(Node node, std::uint64_t max,
                                                  std::string_view expected) {
  const std::string range = fmt::format("a whole number from 0 to {}", max);
  const std::string_view what = expecting(node, expected, range);
  if (node->is_number_unsigned()) {
    const auto v = node->get<std::uint64_t>();
    if (v > max) return std::unexpected(invalid_value(node, what));
    return v;
  }
  if (node->is_number_integer()) {
    const auto v = node->get<std::int64_t>();
    if (v < 0) return std::unexpected(invalid_value(node, what));
    if (static_cast<std::uint64_t>(v) > max) return std::unexpected(invalid_value(node, what));
    return static_cast<std::uint64_t>(v);
  }
  return std::unexpected(invalid_type(node, what));
}

// Plain states the range as "a whole number from min to max"; standard uses the caller's expected
// text.
std::expected<std::int64_t, Error> read_signed(Node node, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
  const std::string range = fmt::format("a whole number from {} to {}", min, max);
  const std::string_view what = expecting(node, expected, range);
  if (node->is_number_unsigned()) {
    const auto v = node->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(node, what));
    return static_cast<std::int64_t>(v);
  }
  if (node->is_number_integer()) {
    const auto v = node->get<std::int64_t>();
    if (v < min || v > max) return std::unexpected(invalid_value(node, what));
    return v;
  }
  return std::unexpected(invalid_type(node, what));
}

// Accepts a bare name or an object with one key mapped to null, and returns the name's index in
// names. With names {"on", "off"}: "off" and {"off": null} give 1, and {"off": 3} is a type error
// at the member. {"x": null} is unknown_variant, and {"on": null, "off": null} is invalid_value.
std::expected<std::size_t, Error> read_unit_variant(Node node, std::string_view enum_name,
                                                    std::span<const std::string_view> names) {
  auto find = [&](Node at, const std::string& name) -> std::expected<std::size_t, Error> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(at, name, names));
  };
  if (node->is_string()) return find(node, node->get_ref<const std::string&>());
  if (node->is_object()) {
    if (node->size() != 1) {
      return std::unexpected(invalid_value(
          node, expecting(node, "map with a single key", "an object with a single key")));
    }
    auto member = *node.members().begin();
    auto index = find(member.value, member.key);
    if (!index) return index;
    // The name is looked up before the null check, so an unknown name with a non-null value
    // reports the unknown name.
    if (!member.value->is_null()) {
      return std::unexpected(invalid_type(member.value, expecting(node, "unit variant", "null")));
    }
    return index;
  }
  // For a value neither string nor object, Plain lists the names and standard names the enum.
  if (plain(node)) return std::unexpected(invalid_type(node, plain_names(names)));
  return std::unexpected(invalid_type(node, fmt::format("enum {}", enum_name)));
}

// Reads an object by field name, or an array by field position when options.array_form is set; any
// other type gives invalid_type. Each Field's read callback stores its value. A failing read stops
// the whole record, leaving the fields read before it set.
std::expected<void, Error> read_record(Node node, std::string_view record,
                                       std::initializer_list<Field> fields,
                                       const RecordOptions& options) {
  const std::span<const Field> list(fields.begin(), fields.size());
  if (node->is_object()) {
    std::vector<bool> seen(list.size(), false);
    // Members are handled in the object's order, and the first unknown, repeated or unreadable one
    // ends the read.
    for (auto member : node.members()) {
      std::size_t index = list.size();
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == member.key) {
          index = i;
          break;
        }
      }
      if (index == list.size()) {
        // When unknown fields are not refused, extra keys are skipped unread.
        if (options.unknown_fields == UnknownFields::Refuse) {
          std::vector<std::string_view> names;
          for (const Field& f : list) names.push_back(f.name);
          return std::unexpected(unknown_field(member.value, member.key, names));
        }
        continue;
      }
      // seen both catches a repeated key and records which fields still need checking after the
      // loop.
      if (seen[index]) return std::unexpected(duplicate_field(member.value, member.key));
      seen[index] = true;
      auto read = list[index].read(member.value);
      if (!read) return read;
    }
    // An unseen Required field fails with missing_field; every other unseen field gets absent(),
    // in list order.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (seen[i]) continue;
      if (list[i].presence == Field::Presence::Required) {
        return std::unexpected(missing_field(node, list[i].name));
      }
      list[i].absent();
    }
    return {};
  }
  const std::size_t count = list.size();
  // The expectation used in length errors, e.g. Plain "an array of 3 elements" or standard "struct
  // R with 3 elements".
  const std::string with_elements =
      plain(node)
          ? fmt::format("an array of {} element{}", count, count == 1 ? "" : "s")
          : fmt::format("struct {} with {} element{}", record, count, count == 1 ? "" : "s");
  if (node->is_array() && options.array_form) {
    auto element = node.elements().begin();
    const auto end = node.elements().end();
    std::size_t i = 0;
    for (; i < count; ++i) {
      if (element == end) break;
      auto read = list[i].read(*element);
      if (!read) return read;
      ++element;
    }
    // Example with three fields, the last Defaulted: an array of two reads fields 0 and 1, then
    // calls absent() on field 2. Were field 2 Required, the error would report length 2.
    if (i < count) {
      // Elements for trailing defaulted fields may be left out.
      for (std::size_t j = i; j < count; ++j) {
        if (list[j].presence != Field::Presence::Defaulted) {
          return std::unexpected(invalid_length(node, node->size(), with_elements));
        }
      }
      for (std::size_t j = i; j < count; ++j) list[j].absent();
    }
    // The reads of the first count elements have already run when an overlong array is refused.
    // options.too_many_values, when set, supplies that error in place of invalid_length.
    if (node->size() > count) {
      if (options.too_many_values) return std::unexpected(options.too_many_values(node));
      return std::unexpected(invalid_length(node, node->size(), with_elements));
    }
    return {};
  }
  // Plain names the accepted shapes: an object, or also an array when array_form is set.
  if (plain(node)) {
    return std::unexpected(
        invalid_type(node, options.array_form ? "an object or an array" : "an object"));
  }
  return std::unexpected(invalid_type(node, fmt::format("struct {}", record)));
}

}  // namespace json

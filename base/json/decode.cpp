#include "base/json/decode.h"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace json {
namespace {

constexpr std::size_t kQuotedTextLimit = 64;

std::string quote_for_message(const std::string& s) {
  std::string out = "\"";
  std::size_t end = s.size();
  bool cut = false;
  if (end > kQuotedTextLimit) {
    end = kQuotedTextLimit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    cut = true;
  }
  for (std::size_t i = 0; i < end; ++i) {
    const char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  if (cut) out += "...";
  out += "\"";
  return out;
}

std::string format_float(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string list_names(std::span<const std::string_view> names, std::string_view what) {
  if (names.empty()) return fmt::format("there are no {}", what);
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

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
      return "string " + quote_for_message(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: return "discarded value";
  }
  return "value";
}

Error invalid_type(Node at, std::string_view expected) {
  return at.error(fmt::format("invalid type: {}, expected {}", describe(at.value()), expected));
}

Error invalid_value(Node at, std::string_view found, std::string_view expected) {
  return at.error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(Node container, std::size_t length, std::string_view expected) {
  return container.error_at_end(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(Node object, std::string_view field) {
  return object.error_at_end(fmt::format("missing field `{}`", field));
}

Error unknown_field(Node at, std::string_view field, std::span<const std::string_view> expected) {
  return at.error(fmt::format("unknown field `{}`, {}", field, list_names(expected, "fields")));
}

Error unknown_variant(Node at, std::string_view variant,
                      std::span<const std::string_view> expected) {
  return at.error(
      fmt::format("unknown variant `{}`, {}", variant, list_names(expected, "variants")));
}

std::expected<bool, Error> read_bool(Node node) {
  if (!node->is_boolean()) return std::unexpected(invalid_type(node, "a boolean"));
  return node->get<bool>();
}

std::expected<std::string, Error> read_string(Node node) {
  if (!node->is_string()) return std::unexpected(invalid_type(node, "a string"));
  return node->get_ref<const std::string&>();
}

std::expected<double, Error> read_f64(Node node) {
  if (!node->is_number()) return std::unexpected(invalid_type(node, "f64"));
  return node->get<double>();
}

std::expected<std::uint64_t, Error> read_unsigned(Node node, std::uint64_t max,
                                                  std::string_view expected) {
  if (node->is_number_unsigned()) {
    const auto v = node->get<std::uint64_t>();
    if (v > max) return std::unexpected(invalid_value(node, describe(node.value()), expected));
    return v;
  }
  if (node->is_number_integer()) {
    const auto v = node->get<std::int64_t>();
    if (v < 0) return std::unexpected(invalid_value(node, describe(node.value()), expected));
    if (static_cast<std::uint64_t>(v) > max) {
      return std::unexpected(invalid_value(node, describe(node.value()), expected));
    }
    return static_cast<std::uint64_t>(v);
  }
  return std::unexpected(invalid_type(node, expected));
}

std::expected<std::int64_t, Error> read_signed(Node node, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
  if (node->is_number_unsigned()) {
    const auto v = node->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) {
      return std::unexpected(invalid_value(node, describe(node.value()), expected));
    }
    return static_cast<std::int64_t>(v);
  }
  if (node->is_number_integer()) {
    const auto v = node->get<std::int64_t>();
    if (v < min || v > max) {
      return std::unexpected(invalid_value(node, describe(node.value()), expected));
    }
    return v;
  }
  return std::unexpected(invalid_type(node, expected));
}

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
      return std::unexpected(invalid_value(node, "map", "map with a single key"));
    }
    auto member = *node.members().begin();
    auto index = find(member.value, member.key);
    if (!index) return index;
    if (!member.value->is_null()) {
      return std::unexpected(invalid_type(member.value, "unit variant"));
    }
    return index;
  }
  return std::unexpected(invalid_type(node, fmt::format("enum {}", enum_name)));
}

std::expected<void, Error> read_record(Node node, std::string_view record,
                                       std::initializer_list<Field> fields,
                                       const RecordOptions& options) {
  const std::span<const Field> list(fields.begin(), fields.size());
  if (node->is_object()) {
    std::vector<bool> seen(list.size(), false);
    for (auto member : node.members()) {
      std::size_t index = list.size();
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == member.key) {
          index = i;
          break;
        }
      }
      if (index == list.size()) {
        if (options.unknown_fields == UnknownFields::Refuse) {
          std::vector<std::string_view> names;
          for (const Field& f : list) names.push_back(f.name);
          return std::unexpected(unknown_field(member.value, member.key, names));
        }
        continue;
      }
      if (seen[index]) {
        return std::unexpected(member.value.error(fmt::format("duplicate field `{}`", member.key)));
      }
      seen[index] = true;
      auto read = list[index].read(member.value);
      if (!read) return read;
    }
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
  const std::string with_elements =
      fmt::format("struct {} with {} element{}", record, count, count == 1 ? "" : "s");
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
    if (i < count) {
      // Elements for trailing defaulted fields may be left out.
      for (std::size_t j = i; j < count; ++j) {
        if (list[j].presence != Field::Presence::Defaulted) {
          return std::unexpected(invalid_length(node, node->size(), with_elements));
        }
      }
      for (std::size_t j = i; j < count; ++j) list[j].absent();
    }
    if (node->size() > count) {
      return std::unexpected(invalid_length(node, node->size(), with_elements));
    }
    return {};
  }
  return std::unexpected(invalid_type(node, fmt::format("struct {}", record)));
}

}  // namespace json

/*
 * Parses one msgpack value into a Document with msgpack-cxx, capping each length limit by the
 * input size and the nesting by the options, and refusing trailing bytes. The library's tree
 * forgets whether a non-negative integer had a signed marker. A second visitor pass therefore
 * counts integers in document order, and collect_signed maps those ordinals onto tree nodes, which
 * Node::kind reports as Signed. The read_* helpers check a Node's kind and build uniform messages
 * through describe and the error builders. read_unit_variant and read_record accept both the named
 * and the positional encodings.
 */
#include "base/msgpack_read/reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"

namespace msgpack_read {
namespace {

// Counts the integers of a value in document order and notes those that a
// signed marker carried although they are not negative; msgpack-cxx's tree
// keeps only the number, and a record key must come from an unsigned marker.
struct SignedMarkerFinder : msgpack::null_visitor {
  // Integers visited so far, counted in the same order that collect_signed walks the tree.
  std::size_t ordinal = 0;
  // Pushed in increasing ordinal order, so it stays sorted for the binary_search in
  // collect_signed.
  std::vector<std::size_t> found;
  bool visit_positive_integer(std::uint64_t) {
    ++ordinal;
    return true;
  }
  bool visit_negative_integer(std::int64_t v) {
    if (v >= 0) found.push_back(ordinal);
    ++ordinal;
    return true;
  }
};

// Pairs the integers of the tree, in the same order, with the ordinals found.
void collect_signed(const msgpack::object& object, const std::vector<std::size_t>& found,
                    std::size_t& ordinal, std::unordered_set<const msgpack::object*>& out) {
  switch (object.type) {
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER:
      // A map's key is walked before its value, as the parser visits them, so ordinal n here names
      // the same integer as ordinal n in the finder.
      if (std::binary_search(found.begin(), found.end(), ordinal)) out.insert(&object);
      ++ordinal;
      break;
    case msgpack::type::ARRAY:
      for (std::uint32_t i = 0; i < object.via.array.size; ++i) {
        collect_signed(object.via.array.ptr[i], found, ordinal, out);
      }
      break;
    case msgpack::type::MAP:
      for (std::uint32_t i = 0; i < object.via.map.size; ++i) {
        collect_signed(object.via.map.ptr[i].key, found, ordinal, out);
        collect_signed(object.via.map.ptr[i].val, found, ordinal, out);
      }
      break;
    default: break;
  }
}

std::string format_float(double d) {
  std::string s = fmt::format("{}", d);
  // fmt prints 3.0 as "3", so ".0" is added; texts holding a point, an exponent or an n (nan, inf)
  // are kept, so 2.5 stays "2.5".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  // With no names the message has no "expected" prefix.
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// A name given as a string or byte string.
bool is_name(Node node) {
  return node.kind() == Kind::String || node.kind() == Kind::Binary;
}

}  // namespace

Kind Node::kind() const {
  switch (object_->type) {
    case msgpack::type::NIL: return Kind::Nil;
    case msgpack::type::BOOLEAN: return Kind::Boolean;
    case msgpack::type::POSITIVE_INTEGER:
      // A non-negative integer under a signed marker is Signed, so Unsigned always means an
      // unsigned marker, which record keys and variant indices require.
      return document_->has_signed_marker(*object_) ? Kind::Signed : Kind::Unsigned;
    case msgpack::type::NEGATIVE_INTEGER: return Kind::Signed;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return Kind::Float;
    case msgpack::type::STR: return Kind::String;
    case msgpack::type::BIN: return Kind::Binary;
    case msgpack::type::ARRAY: return Kind::Array;
    case msgpack::type::MAP: return Kind::Map;
    default: return Kind::Extension;
  }
}

std::string_view Node::bytes() const {
  // Anything that is not STR is read as BIN, so callers check is_name first.
  if (object_->type == msgpack::type::STR) return {object_->via.str.ptr, object_->via.str.size};
  return {object_->via.bin.ptr, object_->via.bin.size};
}

std::size_t Node::size() const {
  // Non-map objects are read as arrays; callers check the kind first.
  return object_->type == msgpack::type::MAP ? object_->via.map.size : object_->via.array.size;
}

std::expected<Document, Error> Document::parse(std::span<const std::uint8_t> bytes,
                                               const ParseOptions& options) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               options);
}

std::expected<Document, Error> Document::parse(std::string_view bytes,
                                               const ParseOptions& options) {
  Document document;
  std::size_t offset = 0;
  try {
    // No container can hold more entries than there are bytes left, so a
    // length claimed beyond that is refused before anything is allocated.
    const std::size_t n = bytes.size();
    // The five counts are the array, map, string, binary and extension limits, all set to the
    // input length; a 4-byte input claiming a 1000-element array fails here before any allocation.
    const msgpack::unpack_limit limit(n, n, n, n, n, options.max_depth);
    document.handle_ = std::make_unique<msgpack::object_handle>(
        msgpack::unpack(bytes.data(), bytes.size(), offset, nullptr, nullptr, limit));
  } catch (const msgpack::depth_size_overflow& e) {
    // depth_size_overflow derives from size_overflow, which derives from unpack_error, so the
    // catches run most specific first; in another order a depth failure would read as insufficient
    // bytes.
    return std::unexpected(Error(e.what()));
  } catch (const msgpack::size_overflow&) {
    // Only the byte count sets those limits: the input ends before the value.
    return std::unexpected(Error("insufficient bytes"));
  } catch (const msgpack::unpack_error& e) {
    return std::unexpected(Error(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory"));
  }
  // unpack reads one value and leaves offset after it; 5 bytes whose value ends at byte 3 fail
  // with "3 of 5 read".
  if (offset != bytes.size()) {
    return std::unexpected(
        Error(fmt::format("trailing bytes after the value: {} of {} read", offset, bytes.size())));
  }
  SignedMarkerFinder finder;
  std::size_t again = 0;
  // A second pass over bytes already accepted by the first, so its result and offset go unchecked.
  msgpack::parse(bytes.data(), bytes.size(), again, finder);
  // The tree walk runs only when some signed marker was found.
  if (!finder.found.empty()) {
    std::size_t ordinal = 0;
    collect_signed(document.handle_->get(), finder.found, ordinal, document.signed_markers_);
  }
  return document;
}

std::string describe(Node node) {
  const msgpack::object& o = node.object();
  switch (node.kind()) {
    case Kind::Nil: return "nil";
    case Kind::Boolean: return o.via.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", o.via.u64);
    case Kind::Signed:
      // A non-negative signed-marker integer was stored as POSITIVE_INTEGER, so its value lives in
      // u64.
      if (o.type == msgpack::type::POSITIVE_INTEGER) return fmt::format("integer `{}`", o.via.u64);
      return fmt::format("integer `{}`", o.via.i64);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(o.via.f64));
    case Kind::String: {
      const std::string_view s = node.bytes();
      // String bytes that are not valid UTF-8 are described as a byte array, the same as Binary.
      if (!text::is_valid_utf8(s)) return "byte array";
      // The sender's text, cut: one long value cannot make the error long.
      return "string " + text::quote_outside(s);
    }
    case Kind::Binary: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Extension: return "extension";
  }
  return "value";
}

// Each builder words its message in one fixed pattern: describe names the value found, and
// expected is the caller's text.
Error invalid_type(Node at, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(at), expected));
}

Error invalid_value(Node at, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(at), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error length_mismatch(std::size_t expected) {
  return Error(fmt::format("array had incorrect length, expected {}", expected));
}

Error missing_field(std::string_view field) {
  return Error(fmt::format("missing field `{}`", field));
}

Error duplicate_field(std::string_view field) {
  return Error(fmt::format("duplicate field `{}`", field));
}

std::expected<bool, Error> read_bool(Node node) {
  if (node.kind() != Kind::Boolean) return std::unexpected(invalid_type(node, "a boolean"));
  return node.as_bool();
}

std::expected<std::string, Error> read_text(Node node) {
  // Binary counts as a string here; bytes that are not valid UTF-8 give an invalid value rather
  // than an invalid type.
  if (!is_name(node)) return std::unexpected(invalid_type(node, "a string"));
  const std::string_view bytes = node.bytes();
  if (!text::is_valid_utf8(bytes)) return std::unexpected(invalid_value(node, "a string"));
  return std::string(bytes);
}

std::expected<std::size_t, Error> read_unit_variant(Node node, std::string_view enum_name,
                                                    std::span<const std::string_view> names) {
  // With three names, index 3 fails as "variant index 0 <= i < 3", and a signed-marker 1 fails as
  // an invalid type.
  auto identify = [&](Node at) -> std::expected<std::size_t, Error> {
    if (is_name(at)) {
      const std::string_view name = at.bytes();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
      }
      return std::unexpected(Error(fmt::format(
          "unknown variant {}, {}", text::quote_outside(name, '`'), expected_names(names))));
    }
    if (at.kind() == Kind::Unsigned) {
      if (at.as_unsigned() < names.size()) return static_cast<std::size_t>(at.as_unsigned());
      return std::unexpected(
          invalid_value(at, fmt::format("variant index 0 <= i < {}", names.size())));
    }
    return std::unexpected(invalid_type(at, "variant identifier"));
  };
  if (is_name(node) || node.kind() == Kind::Unsigned) return identify(node);
  if (node.kind() == Kind::Map) {
    // The map form must hold exactly one entry, the variant as key and nil as value.
    if (node.size() != 1) return std::unexpected(length_mismatch(1));
    auto index = identify(node.key(0));
    if (!index) return index;
    if (!node.value(0).is_nil()) {
      return std::unexpected(Error(
          fmt::format("wrong msgpack marker: {} where nil belongs", describe(node.value(0)))));
    }
    return index;
  }
  // Any other kind, a signed integer included, is an invalid type naming the enum.
  return std::unexpected(invalid_type(node, fmt::format("enum {}", enum_name)));
}

std::expected<void, Error> read_record(Node node, std::string_view record,
                                       std::initializer_list<Field> fields) {
  const std::span<const Field> list(fields.begin(), fields.size());
  const std::size_t count = list.size();
  if (node.kind() == Kind::Map) {
    std::vector<bool> seen(count, false);
    for (std::size_t e = 0; e < node.size(); ++e) {
      const Node key = node.key(e);
      // count is the "no field" sentinel: unknown names and out-of-range positions leave it, and
      // their values are skipped unread.
      std::size_t index = count;
      if (is_name(key)) {
        for (std::size_t i = 0; i < count; ++i) {
          if (list[i].name == key.bytes()) {
            index = i;
            break;
          }
        }
      } else if (key.kind() == Kind::Unsigned) {
        // A position beyond the fields names none, like an unknown name.
        if (key.as_unsigned() < count) index = static_cast<std::size_t>(key.as_unsigned());
      } else {
        return std::unexpected(invalid_type(key, "field identifier"));
      }
      if (index == count) continue;
      // Names and positions resolve to the same index, so key "x" and key 0 for a first field
      // named x count as a duplicate.
      if (seen[index]) return std::unexpected(duplicate_field(list[index].name));
      seen[index] = true;
      // Fields are read as entries are met, so earlier fields may already be read when a later
      // entry fails.
      auto read = list[index].read(node.value(e));
      if (!read) return read;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (seen[i]) continue;
      // Missing required fields are found only after every entry is read; optional ones get
      // absent() in field order.
      if (list[i].required) return std::unexpected(missing_field(list[i].name));
      list[i].absent();
    }
    return {};
  }
  if (node.kind() == Kind::Array) {
    const std::size_t size = node.size();
    // Elements are read before the length is judged, so an element error wins over a length error.
    for (std::size_t i = 0; i < std::min(size, count); ++i) {
      auto read = list[i].read(node.element(i));
      if (!read) return read;
    }
    // With two fields, one element gives "invalid length 1, expected struct R with 2 elements" and
    // three give "array had incorrect length, expected 2"; the array form never calls absent().
    if (size < count) {
      return std::unexpected(invalid_length(
          size, fmt::format("struct {} with {} element{}", record, count, count == 1 ? "" : "s")));
    }
    if (size > count) return std::unexpected(length_mismatch(count));
    return {};
  }
  return std::unexpected(invalid_type(node, fmt::format("struct {}", record)));
}

}  // namespace msgpack_read

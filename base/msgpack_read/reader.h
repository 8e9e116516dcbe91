#pragma once
// Typed reading of MessagePack: msgpack-cxx parses the bytes into its object
// tree (and words the low-level errors: input ending early, bad markers,
// nesting too deep); this layer turns the tree into the program's records with
// the same rules and wording as the JSON decoders:
//   missing field `f`       duplicate field `f`
//   invalid type: <found>, expected <what>
//   invalid value: <found>, expected <what>
//   invalid length <n>, expected <what>
//   array had incorrect length, expected <n>
// where <found> is nil, boolean `true`, integer `5`, floating point `1.5`,
// string "text", byte array, sequence, map or extension.
//
// A record is a map keyed by field name (string or byte string) or by field
// position (an unsigned integer), or an array of its field values in order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <msgpack.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace msgpack_read {

class Error {
 public:
  explicit Error(std::string description) : description_(std::move(description)) {}
  const std::string& description() const { return description_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string description_;
};

enum class Kind { Nil, Boolean, Unsigned, Signed, Float, String, Binary, Array, Map, Extension };

class Document;

// A borrowed value of a Document.
class Node {
 public:
  Node(const msgpack::object& object, const Document& document)
      : object_(&object), document_(&document) {}

  // Unsigned only for the unsigned markers (positive fixint, uint 8 to 64);
  // the signed markers (negative fixint, int 8 to 64) give Signed whatever
  // the value, because the record rules tell the two apart.
  Kind kind() const;
  bool is_nil() const { return kind() == Kind::Nil; }
  bool as_bool() const { return object_->via.boolean; }
  std::uint64_t as_unsigned() const { return object_->via.u64; }
  // The value of any integer marker as signed (may wrap for large unsigned).
  std::int64_t as_signed() const { return object_->via.i64; }
  // The bytes of a string or byte string.
  std::string_view bytes() const;
  // Elements of an array, entries of a map.
  std::size_t size() const;
  Node element(std::size_t i) const { return Node(object_->via.array.ptr[i], *document_); }
  Node key(std::size_t i) const { return Node(object_->via.map.ptr[i].key, *document_); }
  Node value(std::size_t i) const { return Node(object_->via.map.ptr[i].val, *document_); }

  const msgpack::object& object() const { return *object_; }

 private:
  const msgpack::object* object_;
  const Document* document_;
};

struct ParseOptions {
  // Arrays and maps may nest this deep; the outermost counts as level 1.
  std::size_t max_depth = 127;
};

// One whole value, parsed. Nodes borrow from it.
class Document {
 public:
  // The bytes must hold exactly one value: nothing may follow it.
  static std::expected<Document, Error> parse(std::span<const std::uint8_t> bytes,
                                              const ParseOptions& options = {});
  static std::expected<Document, Error> parse(std::string_view bytes,
                                              const ParseOptions& options = {});

  Node root() const { return Node(handle_->get(), *this); }
  bool has_signed_marker(const msgpack::object& object) const {
    return signed_markers_.contains(&object);
  }

 private:
  Document() = default;
  std::unique_ptr<msgpack::object_handle> handle_;
  // Integers read from a signed marker although not negative.
  std::unordered_set<const msgpack::object*> signed_markers_;
};

// Parses a whole body and reads its value with `reader` (a function Node ->
// expected<T, Error> whose T owns its data).
template <class F>
auto read_bytes(std::span<const std::uint8_t> bytes, F reader) -> std::invoke_result_t<F, Node> {
  auto document = Document::parse(bytes);
  if (!document) return std::unexpected(std::move(document.error()));
  return reader(document->root());
}

// How error texts name a value that was found.
std::string describe(Node node);

Error invalid_type(Node at, std::string_view expected);
Error invalid_value(Node at, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
// The codec's error for an array or map of another length than the record's.
Error length_mismatch(std::size_t expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);

std::expected<bool, Error> read_bool(Node node);
// A string or byte string holding UTF-8.
std::expected<std::string, Error> read_text(Node node);

// A unit enumeration: its name (string or byte string), its position (an
// unsigned integer), or a map of one entry whose key is either and whose value
// is nil. Gives the index into `names`.
std::expected<std::size_t, Error> read_unit_variant(Node node, std::string_view enum_name,
                                                    std::span<const std::string_view> names);

// Decodes each element of an array with `element` (Node -> expected<T, Error>).
template <class F>
auto read_list(Node node, F element)
    -> std::expected<std::vector<typename std::invoke_result_t<F, Node>::value_type>, Error> {
  if (node.kind() != Kind::Array) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<typename std::invoke_result_t<F, Node>::value_type> out;
  out.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto item = element(node.element(i));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// One field of a record for read_record.
struct Field {
  std::string_view name;
  bool required = true;
  // Decodes the value and stores it.
  std::function<std::expected<void, Error>(Node)> read;
  // Stores the value of an optional field that is not there.
  std::function<void()> absent;
};

template <class T, class F>
Field required(std::string_view name, T& out, F decoder) {
  return Field{name,
               true,
               [&out, decoder](Node node) -> std::expected<void, Error> {
                 auto v = decoder(node);
                 if (!v) return std::unexpected(std::move(v.error()));
                 out = std::move(*v);
                 return {};
               },
               {}};
}

// Nil or a missing entry leave `out` empty; `decoder` reads the inner value.
template <class T, class F>
Field optional(std::string_view name, std::optional<T>& out, F decoder) {
  auto inner = [decoder](Node node) -> std::expected<std::optional<T>, Error> {
    if (node.is_nil()) return std::optional<T>();
    auto v = decoder(node);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  };
  Field field = required(name, out, inner);
  field.required = false;
  field.absent = [&out] { out.reset(); };
  return field;
}

// Reads a record named `record` ("ModelMetadata": errors expect "struct
// ModelMetadata" and "struct ModelMetadata with 10 elements"). Values are
// decoded in the order they come; the first failure ends the read.
std::expected<void, Error> read_record(Node node, std::string_view record,
                                       std::initializer_list<Field> fields);

}  // namespace msgpack_read

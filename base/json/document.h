#pragma once
// A parsed JSON text that remembers where each value stood, so that typed
// decoding can say on which line a value of the wrong type was found.

#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/value.h"

namespace json {

struct Position {
  std::size_t line = 0;  // 1-based; 0 when unknown
  std::size_t column = 0;
};

class Document;
struct ReadOptions;
class Node;
struct Member;
class MemberIterator;
class ElementIterator;
template <class It>
struct Range;

// A borrowed JSON value, with its place in the text when it came from a
// Document. Decoders take Nodes; errors made through a Node carry its position
// and are worded as the document asks.
class Node {
 public:
  // A value without text: errors made through it carry no position.
  Node(const Value& value) : value_(&value) {}  // NOLINT(google-explicit-constructor)
  Node(const Value& value, const Document* document, std::uint32_t index,
       const std::string* key = nullptr)
      : value_(&value), document_(document), index_(index), key_(key) {}

  const Value& value() const { return *value_; }
  const Value& operator*() const { return *value_; }
  const Value* operator->() const { return value_; }

  // Standard for a value without text.
  Wording wording() const;
  // The key of the member whose value this is, or whose array holds it; null
  // at the top. Plain-worded errors name it.
  const std::string* key() const { return key_; }

  // Where errors about this value point. Standard: the last character of a
  // scalar, the opening bracket of an array or object. Plain: its first
  // character.
  Position position() const;
  // The first character of the value.
  Position start_position() const;
  // The last character of the value (the closing bracket of a container).
  Position end_position() const;
  // The opening quotation mark of the key, for the value of a member.
  Position key_position() const;

  // Whether the value came from a text (a Document that kept positions).
  bool has_text() const { return document_ != nullptr; }

  Error error(std::string description) const;
  Error error_at_end(std::string description) const;
  Error error_at_key(std::string description) const;
  // A syntax error just after the value, where the reader would have
  // stopped had the text ended the enclosing container there.
  Error syntax_error_after(std::string description) const;

  // The members of an object in text order (the value must be an object).
  Range<MemberIterator> members() const;
  // The elements of an array in order (the value must be an array).
  Range<ElementIterator> elements() const;

 private:
  const Value* value_;
  const Document* document_ = nullptr;
  std::uint32_t index_ = 0;
  const std::string* key_ = nullptr;
};

struct Member {
  const std::string& key;
  Node value;
};

class MemberIterator {
 public:
  using difference_type = std::ptrdiff_t;
  using value_type = Member;
  MemberIterator(Value::object_t::const_iterator it, const Document* document, std::uint32_t index)
      : it_(it), document_(document), index_(index) {}
  Member operator*() const {
    return {it_->first, Node(it_->second, document_, index_, &it_->first)};
  }
  MemberIterator& operator++();
  bool operator==(const MemberIterator& other) const { return it_ == other.it_; }

 private:
  Value::object_t::const_iterator it_;
  const Document* document_;
  std::uint32_t index_;
};

class ElementIterator {
 public:
  using difference_type = std::ptrdiff_t;
  using value_type = Node;
  ElementIterator(Value::array_t::const_iterator it, const Document* document, std::uint32_t index,
                  const std::string* key)
      : it_(it), document_(document), index_(index), key_(key) {}
  Node operator*() const { return Node(*it_, document_, index_, key_); }
  ElementIterator& operator++();
  bool operator==(const ElementIterator& other) const { return it_ == other.it_; }

 private:
  Value::array_t::const_iterator it_;
  const Document* document_;
  std::uint32_t index_;
  const std::string* key_;
};

template <class It>
struct Range {
  It first;
  It last;
  It begin() const { return first; }
  It end() const { return last; }
};

// Where one value stood: byte offsets of its first and last character, and the
// number of values in its subtree (itself included), in document order.
struct Span {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t count = 1;
  // For the value of a member: the offset of its key's opening quotation mark.
  std::uint32_t key = 0;
};

class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const { return root_; }
  // Nodes borrow from the document: valid while it lives and is not moved.
  Node node() const { return has_positions() ? Node(root_, this, 0) : Node(root_); }
  Value take_root() && { return std::move(root_); }
  // Moves a value that lies inside this document out of it, leaving null in
  // its place; saves copying a large part that the caller keeps.
  Value extract(const Value& inside) { return std::move(const_cast<Value&>(inside)); }

  bool has_positions() const { return !spans_.empty(); }
  const Span& span(std::uint32_t index) const { return spans_[index]; }
  Position position_of(std::uint32_t offset) const;
  Wording wording() const { return wording_; }

 private:
  friend class Parser;
  friend std::expected<Document, Error> parse_document(std::string_view, const ReadOptions&);
  Value root_;
  Wording wording_ = Wording::Standard;
  std::vector<Span> spans_;
  // Offsets at which lines begin; the first is 0.
  std::vector<std::uint32_t> line_starts_;
};

}  // namespace json

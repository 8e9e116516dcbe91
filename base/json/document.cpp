/*
 * Turns the nodes of a parsed document into text positions and error locations. The document keeps
 * the start offset of each line and one span per node, holding its first and last offsets, its
 * key's offset and a count used for skipping. A node holds its document, its span index, its value
 * and its key. A node that has no document gives an empty position.
 */
#include "base/json/document.h"

#include <algorithm>

namespace json {

Position Document::position_of(std::uint32_t offset) const {
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  const auto line = static_cast<std::size_t>(it - line_starts_.begin());
  return {line, offset - line_starts_[line - 1] + 1};
}

Wording Node::wording() const {
  return document_ == nullptr ? Wording::Standard : document_->wording();
}

Position Node::position() const {
  if (document_ == nullptr) return {};
  const Span& span = document_->span(index_);
  const bool container = value_->is_object() || value_->is_array();
  // Arrays and objects are located at their opening character. Scalars are located at their last
  // character, or at their first in plain wording.
  const bool first = container || document_->wording() == Wording::Plain;
  return document_->position_of(first ? span.first : span.last);
}

Position Node::start_position() const {
  if (document_ == nullptr) return {};
  return document_->position_of(document_->span(index_).first);
}

Position Node::end_position() const {
  if (document_ == nullptr) return {};
  return document_->position_of(document_->span(index_).last);
}

Position Node::key_position() const {
  if (document_ == nullptr || key_ == nullptr) return {};
  // Offset 0 is never a key's: the value of an array element has none.
  const std::uint32_t key = document_->span(index_).key;
  if (key == 0) return {};
  return document_->position_of(key);
}

Error Node::error(std::string description) const {
  const Position p = position();
  return Error(ErrorCategory::Data, std::move(description), p.line, p.column);
}

Error Node::error_at_end(std::string description) const {
  const Position p = end_position();
  return Error(ErrorCategory::Data, std::move(description), p.line, p.column);
}

Error Node::error_at_key(std::string description) const {
  const Position p = key_position();
  return Error(ErrorCategory::Data, std::move(description), p.line, p.column);
}

Error Node::syntax_error_after(std::string description) const {
  Position p;
  // Points one character past the node's end.
  if (document_ != nullptr) p = document_->position_of(document_->span(index_).last + 1);
  return Error(ErrorCategory::Syntax, std::move(description), p.line, p.column);
}

MemberIterator& MemberIterator::operator++() {
  // A child's span follows its parent's, so adding the current child's count moves the index past
  // that child's own nodes to its next sibling.
  if (document_ != nullptr) index_ += document_->span(index_).count;
  ++it_;
  return *this;
}

ElementIterator& ElementIterator::operator++() {
  if (document_ != nullptr) index_ += document_->span(index_).count;
  ++it_;
  return *this;
}

Range<MemberIterator> Node::members() const {
  const auto& object = value_->get_ref<const Value::object_t&>();
  return {MemberIterator(object.begin(), document_, index_ + 1),
          MemberIterator(object.end(), document_, 0)};
}

Range<ElementIterator> Node::elements() const {
  const auto& array = value_->get_ref<const Value::array_t&>();
  // Elements inherit the array's key, so in plain wording an element's error names the key of the
  // array that holds it.
  return {ElementIterator(array.begin(), document_, index_ + 1, key_),
          ElementIterator(array.end(), document_, 0, key_)};
}

}  // namespace json

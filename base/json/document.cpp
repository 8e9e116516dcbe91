#include "base/json/document.h"

#include <algorithm>

namespace json {

Position Document::position_of(std::uint32_t offset) const {
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  const auto line = static_cast<std::size_t>(it - line_starts_.begin());
  return {line, offset - line_starts_[line - 1] + 1};
}

Position Node::position() const {
  if (document_ == nullptr) return {};
  const Span& span = document_->span(index_);
  const bool container = value_->is_object() || value_->is_array();
  return document_->position_of(container ? span.first : span.last);
}

Position Node::end_position() const {
  if (document_ == nullptr) return {};
  return document_->position_of(document_->span(index_).last);
}

Error Node::error(std::string description) const {
  const Position p = position();
  return Error(ErrorCategory::Data, std::move(description), p.line, p.column);
}

Error Node::error_at_end(std::string description) const {
  const Position p = end_position();
  return Error(ErrorCategory::Data, std::move(description), p.line, p.column);
}

MemberIterator& MemberIterator::operator++() {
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
  return {ElementIterator(array.begin(), document_, index_ + 1),
          ElementIterator(array.end(), document_, 0)};
}

}  // namespace json

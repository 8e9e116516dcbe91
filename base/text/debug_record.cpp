/*
 * Builds a record's debug line in text_, with any_ recording whether a field has already opened
 * the braces.
 */
#include "base/text/debug_record.h"

namespace text {

RecordWriter& RecordWriter::field(std::string_view name, std::string_view value) {
  text_ += any_ ? ", " : " { ";
  any_ = true;
  text_ += name;
  text_ += ": ";
  text_ += value;
  return *this;
}

std::string RecordWriter::finish() {
  if (any_) text_ += " }";
  return std::move(text_);
}

}  // namespace text

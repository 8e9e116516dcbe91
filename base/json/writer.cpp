/*
 * Writes Values through the library's dump, keeping non-ASCII text raw and replacing malformed
 * UTF-8 rather than throwing. check_writable is the separate walk that callers run first to refuse
 * such values.
 */
#include "base/json/writer.h"

#include <vector>

#include "base/text/utf8.h"

namespace json {

// Uses an explicit stack of pointers instead of recursion, so deep nesting cannot exhaust the call
// stack. The first malformed string or key found in this last-in order is reported. Numbers,
// booleans and null always pass.
std::expected<void, Error> check_writable(const Value& value) {
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (!text::is_valid_utf8(v->get_ref<const std::string&>())) {
        return std::unexpected(Error(ErrorCategory::Data, "string is not valid UTF-8"));
      }
    } else if (v->is_object()) {
      for (const auto& [key, child] : v->get_ref<const Value::object_t&>()) {
        if (!text::is_valid_utf8(key)) {
          return std::unexpected(Error(ErrorCategory::Data, "key is not valid UTF-8"));
        }
        pending.push_back(&child);
      }
    } else if (v->is_array()) {
      for (const Value& child : v->get_ref<const Value::array_t&>()) pending.push_back(&child);
    }
  }
  return {};
}

std::string write_compact(const Value& value) {
  // An indent of -1 gives compact text, and ensure_ascii=false writes non-ASCII characters as raw
  // UTF-8. The replace handler writes U+FFFD for malformed bytes instead of throwing.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string write_pretty(const Value& value) {
  // Same settings as write_compact, with an indent of two spaces per level.
  return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

}  // namespace json

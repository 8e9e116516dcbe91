/*
 * Parses JSON strictly through nlohmann's callback parser. The callback keeps one set of seen keys
 * per open object and checks the depth, and it stops the parse at the first problem it records. A
 * recorded problem takes precedence over whatever the library returns or throws afterwards.
 * invalid_type builds the "invalid type" wording used for fields of the wrong kind.
 */
#include "shared/orvel_protocol/strict_json.h"

#include <set>
#include <vector>

namespace orvel_protocol {

std::expected<nlohmann::ordered_json, std::string> parse_strict_json(std::string_view text) {
  using Event = nlohmann::ordered_json::parse_event_t;
  // A stack of key sets, one per open object, so the same key in sibling or nested objects is
  // allowed.
  std::vector<std::set<std::string>> open_objects;
  std::string problem;
  // Once a problem is recorded, every later callback also returns false, and the first message is
  // the one kept.
  auto watch = [&](int depth, Event event, nlohmann::ordered_json& parsed) {
    if (!problem.empty()) return false;
    if (depth > kMaxJsonDepth) {
      problem = "recursion limit exceeded";
      return false;
    }
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      // The emptiness check keeps an unbalanced end event from popping an empty stack.
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      // At a key event, `parsed` holds the key itself as a string.
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) {
        problem = "duplicate field `" + key + "`";
        return false;
      }
    }
    return true;
  };
  try {
    auto value = nlohmann::ordered_json::parse(text.begin(), text.end(), watch);
    // The parse may still return a value after the callback refused an element, so the problem is
    // checked first.
    if (!problem.empty()) return std::unexpected(problem);
    return value;
  } catch (const nlohmann::ordered_json::exception& e) {
    if (!problem.empty()) return std::unexpected(problem);
    // The library's own message, which carries the position of the error.
    return std::unexpected(std::string(e.what()));
  }
}

std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected) {
  std::string what;
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: what = "null"; break;
    case nlohmann::ordered_json::value_t::boolean:
      what = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
      break;
    // dump() renders the string with its quotes and escapes, like the quoted keys in the other
    // messages.
    case nlohmann::ordered_json::value_t::string: what = "string " + value.dump(); break;
    case nlohmann::ordered_json::value_t::array: what = "sequence"; break;
    case nlohmann::ordered_json::value_t::object: what = "map"; break;
    // Signed and unsigned integers are worded alike, so -1 reads "integer `-1`".
    case nlohmann::ordered_json::value_t::number_integer:
      what = "integer `" + value.dump() + "`";
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      what = "integer `" + value.dump() + "`";
      break;
    case nlohmann::ordered_json::value_t::number_float:
      what = "floating point `" + value.dump() + "`";
      break;
    default: what = "value"; break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

}  // namespace orvel_protocol

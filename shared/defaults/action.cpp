/*
 * Decodes an Action from JSON in two forms. The first is a bare string naming a variant that has
 * no payload. The second is an object whose single key names the variant and whose value carries
 * the payload. find_kind turns the name into an ActionKind by its position in kActionNames,
 * payload_of picks the payload shape for that kind, and read_payload hands the value to the reader
 * for that shape. Any nested reader's error is passed up unchanged, so the first fault ends
 * decoding. read_action_list applies the same decoding to each element of an array.
 */
#include "shared/defaults/action.h"

#include <fmt/format.h>

#include "shared/defaults/parameter.h"

namespace defaults {
namespace {

// The shape of data a kind carries; each shape matches one alternative of Action::payload.
enum class Payload { Unit, QueryParams, HubTarget, Text, Callback };

// Kinds without a case here, None and OpenHub among them, carry nothing, so a newly added kind
// reads as Unit until it is listed.
Payload payload_of(ActionKind kind) {
  switch (kind) {
    case ActionKind::OpenHubWithQueryParams: return Payload::QueryParams;
    case ActionKind::OpenHubWith: return Payload::HubTarget;
    case ActionKind::OpenUrl:
    case ActionKind::SetFeedbackScore: return Payload::Text;
    case ActionKind::Callback: return Payload::Callback;
    default: return Payload::Unit;
  }
}

// Shared by both error paths so a bad length and a bad type name the same expectation.
constexpr std::string_view kPair = "a tuple of size 2";

// Reads one query parameter from a two-element array of strings: ["a","1"] gives ("a","1"), ["a"]
// fails with invalid length 1, and ["a",1] fails on the second element's type.
std::expected<std::pair<std::string, std::string>, json::Error> read_pair(json::Node node) {
  if (!node->is_array()) return std::unexpected(json::invalid_type(node, kPair));
  if (node->size() != 2) return std::unexpected(json::invalid_length(node, node->size(), kPair));
  // The size check above guarantees exactly two elements, so advancing once stays in range.
  auto element = node.elements().begin();
  auto name = json::read_string(*element);
  if (!name) return std::unexpected(std::move(name.error()));
  auto value = json::read_string(*++element);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::pair{std::move(*name), std::move(*value)};
}

std::expected<QueryParams, json::Error> read_query_params(json::Node node) {
  // Pairs keep the array's order and repeated names; the first bad pair fails the whole list.
  return json::read_list(node, read_pair);
}

std::expected<HubTarget, json::Error> read_hub_target(json::Node node) {
  HubTarget out;
  // Both fields are required, and the tests show the array form [query_params, path] is also
  // accepted. A repeated key is rejected, and query_params is reported missing before path because
  // it is listed first.
  auto read =
      json::read_record(node, "variant Action::OpenHubWith",
                        {json::required("query_params", out.query_params, read_query_params),
                         json::required("path", out.path)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<CallbackData, json::Error> read_callback(json::Node node) {
  CallbackData out;
  // Unknown keys such as "other" are skipped. associated_data may be missing or null, and either
  // way it stays absent. The lambda only adapts read_any_value to the field-reader signature.
  auto read = json::read_record(
      node, "variant Action::Callback",
      {json::required("callback_id", out.callback_id),
       json::optional("associated_data", out.associated_data,
                      [](json::Node n) -> std::expected<json::Value, json::Error> {
                        return read_any_value(n);
                      })});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Exact, case-sensitive linear search: "OpenHub" at index 1 casts to ActionKind::OpenHub, which
// relies on kActionNames following the enum's declaration order; "openhub" fails with a message
// listing every name.
std::expected<ActionKind, json::Error> find_kind(json::Node at, const std::string& name) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<ActionKind>(i);
  }
  return std::unexpected(json::unknown_variant(at, name, kActionNames));
}

// Wraps a successfully read payload into an Action of the given kind, or forwards the reader's
// error.
template <class T>
std::expected<Action, json::Error> with_payload(ActionKind kind,
                                                std::expected<T, json::Error> payload) {
  if (!payload) return std::unexpected(std::move(payload.error()));
  return Action{kind, std::move(*payload)};
}

std::expected<Action, json::Error> read_payload(ActionKind kind, json::Node value) {
  switch (payload_of(kind)) {
    case Payload::Unit:
      // In object form a unit variant must map to null, so {"OpenHub":{}} fails with "invalid
      // type: map, expected unit".
      if (!value->is_null()) return std::unexpected(json::invalid_type(value, "unit"));
      return Action{kind, std::monostate{}};
    case Payload::QueryParams: return with_payload(kind, read_query_params(value));
    case Payload::HubTarget: return with_payload(kind, read_hub_target(value));
    case Payload::Text: return with_payload(kind, json::read_string(value));
    case Payload::Callback: return with_payload(kind, read_callback(value));
  }
  // Reached only if payload_of yields a value outside the five enumerators, since every case above
  // returns.
  return std::unexpected(value.error("unreachable action payload"));
}

}  // namespace

std::expected<Action, json::Error> json_decode(json::Node node, std::type_identity<Action>) {
  if (node->is_string()) {
    auto kind = find_kind(node, node->get_ref<const std::string&>());
    if (!kind) return std::unexpected(std::move(kind.error()));
    // A string names a variant without a value, so only Unit kinds succeed; the error wording
    // separates record payloads (struct) from single-value ones (newtype).
    switch (payload_of(*kind)) {
      case Payload::Unit: return Action{*kind, std::monostate{}};
      case Payload::HubTarget:
      case Payload::Callback:
        return std::unexpected(node.error("invalid type: unit variant, expected struct variant"));
      default:
        return std::unexpected(node.error("invalid type: unit variant, expected newtype variant"));
    }
  }
  if (node->is_object()) {
    // An empty object names no variant; with no first member, the steps below would have nothing
    // to read.
    if (node->empty()) {
      return std::unexpected(json::invalid_value(node, "map with a single key"));
    }
    // Only the first member is decoded, and before the size check, so a faulty payload under the
    // first key is reported ahead of an extra key.
    auto members = node.members();
    auto first = *members.begin();
    auto kind = find_kind(first.value, first.key);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto action = read_payload(*kind, first.value);
    if (!action) return action;
    // Any second key fails, even one repeating the first name, as in
    // {"OpenHub":null,"OpenHub":null}.
    if (node->size() > 1) {
      auto it = members.begin();
      ++it;
      auto second = *it;
      return std::unexpected(second.value.error_at_key(
          fmt::format("invalid value: map with a second key `{}`, expected map with a single key",
                      second.key)));
    }
    return action;
  }
  // Numbers, null, booleans and arrays are never an Action.
  return std::unexpected(json::invalid_type(node, "enum Action"));
}

std::expected<std::vector<Action>, json::Error> read_action_list(json::Node array) {
  // Elements are decoded in array order; the first failure fails the whole list, and the tests
  // show a non-array input fails too.
  return json::read_list(array, [](json::Node n) { return json::decode<Action>(n); });
}

}  // namespace defaults

/*
 * Checks Action decoding against exact error texts, using the storage fixture's decode_stored so a
 * failure comes back as its message string. One test walks every name in kActionNames to check the
 * string and null-object forms of unit variants. A table of cases covers payloads, both record
 * forms, and faults at each level. Two further tests check that associated_data keeps number kinds
 * and key order, and that a list decodes in order and fails as a whole on one bad element.
 */
#include "shared/defaults/action.h"

#include <gtest/gtest.h>

#include "shared/defaults/testing/storage_fixture.h"

namespace defaults {
namespace {

// Errors surface as strings, so each expectation compares the exact message.
std::expected<Action, std::string> read(std::string_view text) {
  return testing::decode_stored<Action>(text);
}

Action unit(ActionKind kind) {
  return Action{kind, std::monostate{}};
}

// Walks the names by index, relying on kActionNames following the enum order. The five payload
// kinds must fail in bare-string form with their own wording, and every other kind must read the
// same from "Name" and from {"Name":null}.
TEST(ActionDecoding, EveryUnitVariantReadsAsStringAndAsObjectWithNull) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    const auto kind = static_cast<ActionKind>(i);
    const std::string name(kActionNames[i]);
    switch (kind) {
      case ActionKind::OpenHubWithQueryParams:
      case ActionKind::OpenUrl:
      case ActionKind::SetFeedbackScore:
        EXPECT_EQ(read('"' + name + '"').error(),
                  "invalid type: unit variant, expected newtype variant");
        break;
      case ActionKind::OpenHubWith:
      case ActionKind::Callback:
        EXPECT_EQ(read('"' + name + '"').error(),
                  "invalid type: unit variant, expected struct variant");
        break;
      default:
        // The name is streamed so a failing iteration says which variant broke.
        EXPECT_EQ(read('"' + name + '"'), unit(kind)) << name;
        EXPECT_EQ(read("{\"" + name + "\":null}"), unit(kind)) << name;
    }
  }
}

TEST(ActionDecoding, PayloadsAndFaults) {
  using A = ActionKind;
  // Expected associated_data for one case; the last number is the largest unsigned 64-bit value,
  // so equality also checks that it survives without becoming a float.
  const json::Value data = json::Value::parse(R"({"z":1,"a":[2.5,-3,18446744073709551615]})");
  struct Case {
    std::string_view text;
    std::expected<Action, std::string> read;
  };
  // Each entry pairs input text with either the decoded Action or the exact error text.
  const Case cases[] = {
      {R"({"OpenHub":{}})", std::unexpected("invalid type: map, expected unit")},
      {R"({"OpenUrl":"https://example.test/a?b=c"})",
       Action{A::OpenUrl, std::string("https://example.test/a?b=c")}},
      {R"({"OpenUrl":null})", std::unexpected("invalid type: null, expected a string")},
      {R"({"SetFeedbackScore":5})",
       std::unexpected("invalid type: integer `5`, expected a string")},
      {R"({"SetFeedbackScore":"5"})", Action{A::SetFeedbackScore, std::string("5")}},
      {R"({"Callback":{"callback_id":"c"}})", Action{A::Callback, CallbackData{"c", {}}}},
      {R"({"Callback":{"callback_id":"c","associated_data":null,"other":[1]}})",
       Action{A::Callback, CallbackData{"c", {}}}},
      {R"({"Callback":{"associated_data":{"z":1,"a":[2.5,-3,18446744073709551615]},"callback_id":"c"}})",
       Action{A::Callback, CallbackData{"c", data}}},
      {R"({"Callback":["c",null]})", Action{A::Callback, CallbackData{"c", {}}}},
      {R"({"Callback":["c"]})",
       std::unexpected(
           "invalid length 1, expected struct variant Action::Callback with 2 elements")},
      {R"({"Callback":{}})", std::unexpected("missing field `callback_id`")},
      {R"({"Callback":null})",
       std::unexpected("invalid type: null, expected struct variant Action::Callback")},
      {R"({"OpenHubWith":{"path":"p"}})", std::unexpected("missing field `query_params`")},
      {R"({"OpenHubWith":{}})", std::unexpected("missing field `query_params`")},
      {R"({"OpenHubWith":{"query_params":[],"path":"p"}})",
       Action{A::OpenHubWith, HubTarget{{}, "p"}}},
      {R"({"OpenHubWith":[[["a","1"]],"p"]})",
       Action{A::OpenHubWith, HubTarget{{{"a", "1"}}, "p"}}},
      {R"({"OpenHubWith":[[]]})",
       std::unexpected(
           "invalid length 1, expected struct variant Action::OpenHubWith with 2 elements")},
      {R"({"OpenHubWith":{"query_params":[],"path":"p","path":"q"}})",
       std::unexpected("duplicate field `path`")},
      {R"({"OpenHubWithQueryParams":[["a","1"],["a","2"]]})",
       Action{A::OpenHubWithQueryParams, QueryParams{{"a", "1"}, {"a", "2"}}}},
      {R"({"OpenHubWithQueryParams":[]})", Action{A::OpenHubWithQueryParams, QueryParams{}}},
      {R"({"OpenHubWithQueryParams":[["a"]]})",
       std::unexpected("invalid length 1, expected a tuple of size 2")},
      {R"({"OpenHubWithQueryParams":[["a","1","x"]]})",
       std::unexpected("invalid length 3, expected a tuple of size 2")},
      {R"({"OpenHubWithQueryParams":[["a",1]]})",
       std::unexpected("invalid type: integer `1`, expected a string")},
      {R"({"OpenHubWithQueryParams":null})",
       std::unexpected("invalid type: null, expected a sequence")},
      {R"({"OpenHubWithQueryParams":{"a":"1"}})",
       std::unexpected("invalid type: map, expected a sequence")},
      {R"({"OpenHub":null,"OpenFeedback":null})",
       std::unexpected(
           "invalid value: map with a second key `OpenFeedback`, expected map with a single key")},
      {R"({"OpenHub":null,"OpenHub":null})",
       std::unexpected(
           "invalid value: map with a second key `OpenHub`, expected map with a single key")},
      {R"({})", std::unexpected("invalid value: map, expected map with a single key")},
      {R"({"openhub":null})",
       std::unexpected("unknown variant `openhub`, expected one of `None`, `OpenHub`, "
                       "`OpenHubWithQueryParams`, `OpenHubWith`, `OpenNotifications`, "
                       "`OpenNotificationsInHub`, `Converge`, `Disable`, `OpenSignup`, "
                       "`OpenNewLp`, `OpenTeams`, `OpenTeamLearning`, `OpenHomePage`, "
                       "`OpenFeedback`, `OpenUrl`, `SetFeedbackScore`, `Callback`, "
                       "`EnableAdvancedCompletions`")},
      {R"(5)", std::unexpected("invalid type: integer `5`, expected enum Action")},
      {R"(null)", std::unexpected("invalid type: null, expected enum Action")},
      {R"(["OpenHub"])", std::unexpected("invalid type: sequence, expected enum Action")},
  };
  // The input text is attached so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.read) << c.text;
}

// The dump shows key order kept as written, and the three checks show 1 reads as unsigned, -1 as
// signed and 1.0 as floating point.
TEST(ActionDecoding, KeepsNumberKindsAndKeyOrderOfAssociatedData) {
  auto action =
      read(R"({"Callback":{"callback_id":"c","associated_data":{"z":1,"a":-1,"m":1.0}}})");
  ASSERT_TRUE(action);
  const auto& data = *std::get<CallbackData>(action->payload).associated_data;
  EXPECT_EQ(data.dump(), R"({"z":1,"a":-1,"m":1.0})");
  EXPECT_TRUE(data["z"].is_number_unsigned());
  EXPECT_TRUE(data["a"].is_number_integer());
  EXPECT_TRUE(data["m"].is_number_float());
  // Inside free-form data a key given twice keeps its first place and last value.
  action = read(R"({"Callback":{"callback_id":"c","associated_data":{"k":1,"j":2,"k":3}}})");
  ASSERT_TRUE(action);
  // "k" keeps first place with the value 3, so the dump starts with k:3 and not j:2.
  EXPECT_EQ(std::get<CallbackData>(action->payload).associated_data->dump(), R"({"k":3,"j":2})");
}

// Mixes both forms in one list and checks order, the empty case and whole-list failure.
TEST(ActionDecoding, ListsReadInOrderAndFailWhole) {
  json::Value list = json::Value::parse(R"(["OpenHub",{"OpenUrl":"u"},"None"])");
  auto read_list = read_action_list(list);
  ASSERT_TRUE(read_list);
  EXPECT_EQ(*read_list, (std::vector<Action>{unit(ActionKind::OpenHub),
                                             Action{ActionKind::OpenUrl, std::string("u")},
                                             unit(ActionKind::None)}));
  // An empty array yields an empty vector, not an error.
  EXPECT_EQ(read_action_list(json::Value::array())->size(), 0u);
  // "Nope" is no variant, so the valid "OpenHub" before it is discarded along with it.
  EXPECT_FALSE(read_action_list(json::Value::parse(R"(["OpenHub","Nope"])")));
  // A bare string is not a list even though it is a valid single Action.
  EXPECT_FALSE(read_action_list(json::Value::parse(R"("OpenHub")")));
}

}  // namespace
}  // namespace defaults

/*
 * Checks how Message and its parts decode from stored text through decode_stored, which parses as
 * the storage does. A table pairs each input with the expected Message or the exact error text. It
 * covers object and array forms, null against absent against empty, unknown enum names, number
 * ranges and nested records. Separate tests check that a list must be a JSON array and that errors
 * carry the line and column of the faulty token.
 */
#include "shared/defaults/message.h"

#include <gtest/gtest.h>

#include "shared/defaults/testing/storage_fixture.h"

namespace defaults {
namespace {

using testing::decode_stored;

// The smallest accepted message: only the three required fields, with an empty configuration
// object.
constexpr std::string_view kMinimal = R"({"id":"m","type":"Hub","configuration":{}})";

TEST(MessageDecoding, AMinimalMessageHasEveryOptionalFieldAbsent) {
  auto message = decode_stored<Message>(kMinimal);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->id, "m");
  EXPECT_EQ(message->type, MessagePlacement::Hub);
  EXPECT_FALSE(message->notification_type);
  EXPECT_FALSE(message->activations);
  EXPECT_FALSE(message->duration_seconds);
  // flags was left out, so the defaulted rule gave an empty map.
  EXPECT_TRUE(message->flags.empty());
  EXPECT_EQ(message->configuration, MessageConfiguration{});
}

TEST(MessageDecoding, FieldsAndFaults) {
  Message full;
  full.id = "m";
  full.type = MessagePlacement::StatusBar;
  full.notification_type = NotificationType::Promo;
  // Repeats are kept: activations is a list, not a set, so T appears twice.
  full.activations = {Activation::T, Activation::TPlus1W, Activation::T};
  full.configuration.texts = {{json::Value("hello"), std::nullopt}};
  full.configuration.title = Parameter{json::Value(3), "v1"};
  full.configuration.cta_button = Parameter{json::Value(nullptr), std::nullopt};
  full.configuration.buttons = {Button{"OK", {Action{ActionKind::OpenHub, std::monostate{}}}}};
  full.configuration.actions = std::vector<Action>{};
  full.flags = {{"f", Parameter{json::Value(true), std::nullopt}}};
  // The largest u64, showing the full range survives decoding.
  full.duration_seconds = 18446744073709551615ull;
  // The object form gives the placement as a unit variant {"StatusBar":null} and the title as a
  // two-element array, and it adds unknown keys at two depths; all of these are accepted or
  // ignored.
  const std::string full_object =
      R"({"id":"m","type":{"StatusBar":null},"notificationType":"Promo",)"
      R"("activations":["T","T+1W","T"],"configuration":{"texts":[{"value":"hello"}],)"
      R"("title":["3","v1"],"cta_button":{"value":null},"buttons":[{"text":"OK","actions":["OpenHub"],"x":1}],)"
      R"("actions":[],"unknown":{"deep":[1]}},"flags":{"f":{"value":true}},"durationSeconds":18446744073709551615})";
  // Both forms store the title value as the string "3", so this replaces the integer set above
  // before full is used in the cases.
  full.configuration.title = Parameter{json::Value("3"), "v1"};
  // Array form: fields by position in declaration order, with an empty array for the empty actions
  // and the cta_button parameter itself written as [null,null].
  const std::string full_array =
      R"(["m","StatusBar","Promo",["T","T+1W","T"],[[{"value":"hello"}],["3","v1"],[null,null],)"
      R"([["OK",["OpenHub"]]],[]],{"f":[true,null]},18446744073709551615])";

  // Activations are present but empty, so this must not compare equal to the minimal message.
  Message with_empty = *decode_stored<Message>(kMinimal);
  with_empty.activations = std::vector<Activation>{};

  struct Case {
    std::string text;
    // Errors are compared by their full text, which for an unknown variant lists the allowed names
    // in declaration order.
    std::expected<Message, std::string> read;
  };
  // Explicit nulls for optional fields read like leaving them out, but null for configuration or
  // flags is an error. A key given twice in a record is refused even though parsing keeps all
  // keys. Array forms need exactly seven elements for Message, five for MessageConfiguration and
  // two for Button.
  const Case cases[] = {
      {full_object, full},
      {full_array, full},
      {R"({"id":"m","type":"Hub","configuration":{},"activations":[]})", with_empty},
      {R"({"id":"m","type":"Hub","configuration":{},"activations":null,"notificationType":null,"durationSeconds":null})",
       *decode_stored<Message>(kMinimal)},
      {R"(["m","Hub",null,null,{}])",
       std::unexpected("invalid length 5, expected struct Message with 7 elements")},
      {R"(["m","Hub",null,null,{},{}])",
       std::unexpected("invalid length 6, expected struct Message with 7 elements")},
      {R"({"id":"m","type":"hub","configuration":{}})",
       std::unexpected(
           "unknown variant `hub`, expected one of `Notification`, `StatusBar`, `Hover`, `Hub`")},
      {R"({"id":"m","type":null,"configuration":{}})",
       std::unexpected("invalid type: null, expected enum MessagePlacement")},
      {R"({"id":"m","type":{"Hub":1},"configuration":{}})",
       std::unexpected("invalid type: integer `1`, expected unit variant")},
      {R"({"id":"m","type":"Hub","configuration":null})",
       std::unexpected("invalid type: null, expected struct MessageConfiguration")},
      {R"({"id":"m","type":"Hub"})", std::unexpected("missing field `configuration`")},
      {R"({"type":"Hub"})", std::unexpected("missing field `id`")},
      {R"({"id":"m","configuration":{}})", std::unexpected("missing field `type`")},
      {R"({"id":"m","id":"n","type":"Hub","configuration":{}})",
       std::unexpected("duplicate field `id`")},
      {R"({"id":"m","type":"Hub","configuration":{},"activations":["T+4D"]})",
       std::unexpected(
           std::string("unknown variant `T+4D`, expected one of `T`, `T+1D`, `T+2D`, `T+3D`, "
                       "`T+1W`, `FirstWeek`, `AfterFirstWeek`, `FirstSelection`, "
                       "`FirstDaySelection`, `TenthSelection`, `PowerUsersAfterSevenDays`, "
                       "`WeeklyMessage`, `MonthlyMessage`, `NeverLoggedIn`, `LoggedOut`, "
                       "`LoggedInForTheFirstTime`, `LoggedIn`, `SilentDays`, "
                       "`AfterSilentDays`, `PowerUsersAfterSilentDays`"))},
      {R"({"id":"m","type":"Hub","configuration":{},"activations":["t"]})",
       std::unexpected(
           std::string("unknown variant `t`, expected one of `T`, `T+1D`, `T+2D`, `T+3D`, "
                       "`T+1W`, `FirstWeek`, `AfterFirstWeek`, `FirstSelection`, "
                       "`FirstDaySelection`, `TenthSelection`, `PowerUsersAfterSevenDays`, "
                       "`WeeklyMessage`, `MonthlyMessage`, `NeverLoggedIn`, `LoggedOut`, "
                       "`LoggedInForTheFirstTime`, `LoggedIn`, `SilentDays`, "
                       "`AfterSilentDays`, `PowerUsersAfterSilentDays`"))},
      {R"({"id":"m","type":"Hub","configuration":{},"notificationType":"promo"})",
       std::unexpected(
           "unknown variant `promo`, expected one of `System`, `InAppMessage`, `Promo`, `Unset`")},
      {R"({"id":"m","type":"Hub","configuration":{},"durationSeconds":-1})",
       std::unexpected("invalid value: integer `-1`, expected u64")},
      {R"({"id":"m","type":"Hub","configuration":{},"durationSeconds":1.5})",
       std::unexpected("invalid type: floating point `1.5`, expected u64")},
      {R"({"id":"m","type":"Hub","configuration":{},"durationSeconds":1e3})",
       std::unexpected("invalid type: floating point `1000.0`, expected u64")},
      {R"({"id":"m","type":"Hub","configuration":{},"flags":null})",
       std::unexpected("invalid type: null, expected a map")},
      {R"({"id":"m","type":"Hub","configuration":{"texts":[null]}})",
       std::unexpected("invalid type: null, expected struct Parameter")},
      {R"({"id":"m","type":"Hub","configuration":{"actions":"OpenHub"}})",
       std::unexpected("invalid type: string \"OpenHub\", expected a sequence")},
      {R"({"id":"m","type":"Hub","configuration":{"buttons":[{"texts":"OK","actions":[]}]}})",
       std::unexpected("missing field `text`")},
      {R"({"id":"m","type":"Hub","configuration":{"buttons":[{"text":"OK"}]}})",
       std::unexpected("missing field `actions`")},
      {R"({"id":"m","type":"Hub","configuration":{"buttons":[{"text":"OK","actions":null}]}})",
       std::unexpected("invalid type: null, expected a sequence")},
      {R"({"id":"m","type":"Hub","configuration":{"buttons":[["OK"]]}})",
       std::unexpected("invalid length 1, expected struct Button with 2 elements")},
      {R"({"id":"m","type":"Hub","configuration":{"buttons":[{"text":"OK","actions":["Nope"]}]}})",
       std::unexpected(std::string("unknown variant `Nope`, expected one of `None`, `OpenHub`, "
                                   "`OpenHubWithQueryParams`, `OpenHubWith`, `OpenNotifications`, "
                                   "`OpenNotificationsInHub`, `Converge`, `Disable`, `OpenSignup`, "
                                   "`OpenNewLp`, `OpenTeams`, `OpenTeamLearning`, `OpenHomePage`, "
                                   "`OpenFeedback`, `OpenUrl`, `SetFeedbackScore`, `Callback`, "
                                   "`EnableAdvancedCompletions`"))},
      {R"({"id":"m","type":"Hub","configuration":[null,null,null,null]})",
       std::unexpected("invalid length 4, expected struct MessageConfiguration with 5 elements")},
      {R"("m")", std::unexpected("invalid type: string \"m\", expected struct Message")},
  };
  // The whole expected value is compared, so an error with different wording fails just as a wrong
  // field does.
  for (const auto& c : cases) EXPECT_EQ(decode_stored<Message>(c.text), c.read) << c.text;
}

// An empty object is not taken as an empty list; only an array decodes, and [] gives zero
// messages.
TEST(MessageDecoding, AListOfMessagesMustBeAnArray) {
  EXPECT_EQ(decode_stored<std::vector<Message>>("{}").error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(decode_stored<std::vector<Message>>("[]")->size(), 0u);
}

// Calls json::decode_text directly with the storage's duplicate-key option, so the error keeps its
// position in the multi-line text.
TEST(MessageDecoding, ErrorsPointAtTheirPlace) {
  json::ReadOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto read = json::decode_text<Message>(
      "{\"id\":\"m\",\n \"type\":\"Hub\",\n \"configuration\":{\"actions\":[\"OpenHub\", \"x\"]}}",
      options);
  ASSERT_FALSE(read);
  // "x" is not an Action name and sits on the third physical line, so lines are counted from one.
  EXPECT_EQ(read.error().line(), 3u);
  EXPECT_EQ(read.error().column(), 43u);  // the closing quotation mark of "x"
}

}  // namespace
}  // namespace defaults

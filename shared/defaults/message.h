/*
 * Declares the stored shape of an in-app message and the json_decode overloads that read it, each
 * selected by a std::type_identity tag. Message holds a placement, an optional notification type,
 * optional activations, a configuration whose fields are all optional, flags and an optional
 * duration; Button pairs a text with actions. Each enum has a name array in the same order as its
 * enumerators, and stored names must match it exactly.
 */
#pragma once
// In-app messages of the active experiment, as they are read from storage.
// Nothing in the engine shows them; one message that does not conform makes
// the whole stored experiment unreadable.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/decode.h"
#include "shared/defaults/action.h"
#include "shared/defaults/parameter.h"

namespace defaults {

enum class MessagePlacement { Notification, StatusBar, Hover, Hub };
// Matching is case-sensitive: "hub" is refused with an error that lists these names in this order.
inline constexpr std::array<std::string_view, 4> kMessagePlacementNames = {
    "Notification", "StatusBar", "Hover", "Hub"};

enum class NotificationType { System, InAppMessage, Promo, Unset };
// Unset is an ordinary stored name, distinct from the field being absent or null, which leaves
// notification_type empty.
inline constexpr std::array<std::string_view, 4> kNotificationTypeNames = {"System", "InAppMessage",
                                                                           "Promo", "Unset"};

// Enumerators line up one to one with kActivationNames; names with a plus sign cannot be
// identifiers, so the two spellings differ.
enum class Activation {
  T,
  TPlus1D,
  TPlus2D,
  TPlus3D,
  TPlus1W,
  FirstWeek,
  AfterFirstWeek,
  FirstSelection,
  FirstDaySelection,
  TenthSelection,
  PowerUsersAfterSevenDays,
  WeeklyMessage,
  MonthlyMessage,
  NeverLoggedIn,
  LoggedOut,
  LoggedInForTheFirstTime,
  LoggedIn,
  SilentDays,
  AfterSilentDays,
  PowerUsersAfterSilentDays,
};
// Whole names: "T+1D" is matched as it stands, with no arithmetic on days.
inline constexpr std::array<std::string_view, 20> kActivationNames = {"T",
                                                                      "T+1D",
                                                                      "T+2D",
                                                                      "T+3D",
                                                                      "T+1W",
                                                                      "FirstWeek",
                                                                      "AfterFirstWeek",
                                                                      "FirstSelection",
                                                                      "FirstDaySelection",
                                                                      "TenthSelection",
                                                                      "PowerUsersAfterSevenDays",
                                                                      "WeeklyMessage",
                                                                      "MonthlyMessage",
                                                                      "NeverLoggedIn",
                                                                      "LoggedOut",
                                                                      "LoggedInForTheFirstTime",
                                                                      "LoggedIn",
                                                                      "SilentDays",
                                                                      "AfterSilentDays",
                                                                      "PowerUsersAfterSilentDays"};

// Both fields are required when decoding; an extra key such as "x" is ignored.
struct Button {
  std::string text;
  std::vector<Action> actions;
  bool operator==(const Button&) const = default;
};

// The content of a message; every field may be absent.
struct MessageConfiguration {
  // Also decodes from a five-element array in this field order; unknown keys in the object form
  // are ignored.
  std::optional<std::vector<Parameter>> texts;
  std::optional<Parameter> title;
  std::optional<Parameter> cta_button;
  std::optional<std::vector<Button>> buttons;
  std::optional<std::vector<Action>> actions;
  bool operator==(const MessageConfiguration&) const = default;
};

// Decodes from an object or a seven-element array in this field order; id, type and configuration
// are required and flags defaults to empty.
struct Message {
  std::string id;
  MessagePlacement type = MessagePlacement::Notification;
  // A stored null reads as absent here.
  std::optional<NotificationType> notification_type;  // "notificationType"
  // Absent and empty differ.
  std::optional<std::vector<Activation>> activations;
  MessageConfiguration configuration;
  Flags flags;
  // Only non-negative integers up to 18446744073709551615 decode; -1, 1.5 and even 1e3 are
  // refused.
  std::optional<std::uint64_t> duration_seconds;  // "durationSeconds"
  bool operator==(const Message&) const = default;
};

// Each overload returns the decoded value or a json::Error that carries the fault's message and
// position.
std::expected<MessagePlacement, json::Error> json_decode(json::Node node,
                                                         std::type_identity<MessagePlacement>);
std::expected<NotificationType, json::Error> json_decode(json::Node node,
                                                         std::type_identity<NotificationType>);
std::expected<Activation, json::Error> json_decode(json::Node node, std::type_identity<Activation>);
std::expected<Button, json::Error> json_decode(json::Node node, std::type_identity<Button>);
std::expected<MessageConfiguration, json::Error> json_decode(
    json::Node node, std::type_identity<MessageConfiguration>);
std::expected<Message, json::Error> json_decode(json::Node node, std::type_identity<Message>);

}  // namespace defaults

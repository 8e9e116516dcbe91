#pragma once
// What the front end is to do when the user takes up an in-app message or
// one of its buttons. The engine only reads actions with the active
// experiment; it never carries one out.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/decode.h"

namespace defaults {

enum class ActionKind {
  None,
  OpenHub,
  OpenHubWithQueryParams,
  OpenHubWith,
  OpenNotifications,
  OpenNotificationsInHub,
  Converge,
  Disable,
  OpenSignup,
  OpenNewLp,
  OpenTeams,
  OpenTeamLearning,
  OpenHomePage,
  OpenFeedback,
  OpenUrl,
  SetFeedbackScore,
  Callback,
  EnableAdvancedCompletions,
};

inline constexpr std::array<std::string_view, 18> kActionNames = {"None",
                                                                  "OpenHub",
                                                                  "OpenHubWithQueryParams",
                                                                  "OpenHubWith",
                                                                  "OpenNotifications",
                                                                  "OpenNotificationsInHub",
                                                                  "Converge",
                                                                  "Disable",
                                                                  "OpenSignup",
                                                                  "OpenNewLp",
                                                                  "OpenTeams",
                                                                  "OpenTeamLearning",
                                                                  "OpenHomePage",
                                                                  "OpenFeedback",
                                                                  "OpenUrl",
                                                                  "SetFeedbackScore",
                                                                  "Callback",
                                                                  "EnableAdvancedCompletions"};

// Query parameters as (name, value) pairs, in stored order, repeats kept.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct HubTarget {  // the payload of OpenHubWith
  QueryParams query_params;
  std::string path;
  bool operator==(const HubTarget&) const = default;
};

struct CallbackData {  // the payload of Callback
  std::string callback_id;
  std::optional<json::Value> associated_data;  // null reads as absent
  bool operator==(const CallbackData&) const = default;
};

struct Action {
  ActionKind kind = ActionKind::None;
  // OpenHubWithQueryParams: QueryParams; OpenHubWith: HubTarget; OpenUrl and
  // SetFeedbackScore: the text; Callback: CallbackData; the rest: nothing.
  std::variant<std::monostate, QueryParams, HubTarget, std::string, CallbackData> payload;

  bool operator==(const Action&) const = default;
};

// A JSON string naming a unit variant, or an object whose one key names the
// variant and whose value is its payload (null for a unit variant).
std::expected<Action, json::Error> json_decode(json::Node node, std::type_identity<Action>);

// The elements of a JSON array of actions, in stored order; the first fault
// fails the whole list.
std::expected<std::vector<Action>, json::Error> read_action_list(json::Node array);

}  // namespace defaults

#pragma once
// FindCompletions: the completions available now for the text before the
// cursor, answered from the completion client's cache without waiting for
// the engine; the new editor state goes on to the engine.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/json/decode.h"
#include "dive/orvel_transport/client.h"
#include "dive/orvel_transport/completion.h"
#include "shared/request_chaining/request.h"
#include "shared/request_chaining/routing_error.h"

namespace orvel_endpoints::local::handlers {

inline constexpr const char* kFindCompletionsTarget = "orvel_endpoints::handlers::find_completions";

struct FindCompletions {
  std::string path;
  std::string prefix;
  std::string suffix;
  bool prefix_includes_beginning = false;
  std::optional<std::string> project_root;
  std::optional<std::string> full_filename;
  std::optional<std::string> sdk_path;
};

struct FindCompletionsRoute {
  static constexpr request_chaining::RequestKind kKind =
      request_chaining::RequestKind::FindCompletions;
  using Request = FindCompletions;
  using Reply = orvel_transport::FindCompletionsReply;
  using Context = std::shared_ptr<orvel_transport::SharedCompletionClient>;
  // An object of the seven keys (the last three optional) or an array of
  // seven elements.
  static std::expected<Request, json::Error> decode(json::Node body);
  // {"old_prefix", "completions"}.
  static json::Value encode(const Reply& reply);
  struct Handler {
    std::expected<Reply, request_chaining::RoutingError> handle(Request request, Context& client);
  };
};

}  // namespace orvel_endpoints::local::handlers

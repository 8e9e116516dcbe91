#pragma once
// The completion client's part of the local side, made once by the lazy
// start: the routes of the completion client, and its handler of the
// engine's replies. It is given the sending end of the engine channel.

#include <memory>

#include "dive/orvel_local/engine_messages.h"
#include "shared/request_chaining/route.h"

namespace orvel_endpoints::local {

struct CompletionSide {
  // Each may be empty until its route exists.
  std::unique_ptr<request_chaining::Route> find_completions;
  std::unique_ptr<request_chaining::Route> fire_query;
  std::unique_ptr<request_chaining::Route> get_logs;
  // Runs on the engine thread for every reply of the engine.
  orvel_local::ReplyHandler on_reply;
};

// Creates the completion client around `engine` and its routes.
CompletionSide make_completion_side(orvel_local::EngineSender engine);

}  // namespace orvel_endpoints::local

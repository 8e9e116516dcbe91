/*
 * Builds the CompletionSide: one completion client over the engine sender serves the
 * find-completions and fire-query routes, while the logs route is built without it, and the same
 * client then becomes the handler of the engine's replies.
 */
#include "dive/orvel_endpoints/local/completion_side.h"

#include "dive/orvel_endpoints/local/handlers/find_completions.h"
#include "dive/orvel_endpoints/local/handlers/fire_query.h"
#include "dive/orvel_endpoints/local/handlers/share_logs.h"
#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local {

CompletionSide make_completion_side(orvel_local::EngineSender engine) {
  auto client = orvel_transport::new_completion_client(std::move(engine));
  CompletionSide side;
  side.find_completions =
      std::make_unique<request_chaining::FramedRoute<handlers::FindCompletionsRoute>>(client);
  side.fire_query =
      std::make_unique<request_chaining::FramedRoute<handlers::FireQueryRoute>>(client);
  side.get_logs = std::make_unique<request_chaining::FramedRoute<handlers::GetLogsRoute>>();
  // Comes after both routes are built, because client is moved into the reply handler here.
  side.on_reply = orvel_transport::receive_client_messages(std::move(client));
  return side;
}

}  // namespace orvel_endpoints::local

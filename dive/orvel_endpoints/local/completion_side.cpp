#include "dive/orvel_endpoints/local/completion_side.h"

namespace orvel_endpoints::local {

// Until the completion client is built, nothing listens: the engine's
// replies are dropped, and the completion routes are absent.
CompletionSide make_completion_side(orvel_local::EngineSender) {
  CompletionSide side;
  side.on_reply = [](orvel_local::EngineReply) {};
  return side;
}

}  // namespace orvel_endpoints::local

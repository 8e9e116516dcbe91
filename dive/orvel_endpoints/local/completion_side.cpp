#include "dive/orvel_endpoints/local/completion_side.h"

namespace orvel_endpoints::local {

// Until the completion client is built, nothing listens: the engine's
// replies are dropped, and the completion routes are absent. The engine
// channel's sending end is kept for the life of the process, as the client
// keeps it, so the engine side lives on.
CompletionSide make_completion_side(orvel_local::EngineSender engine) {
  CompletionSide side;
  side.on_reply = [engine = std::move(engine)](orvel_local::EngineReply) {};
  return side;
}

}  // namespace orvel_endpoints::local

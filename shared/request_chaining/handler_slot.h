#pragma once
// The handler object of one route, created on first use and kept for the
// life of the process behind a lock that serialises the route's calls.

#include "base/async_world/poisoning_mutex.h"

namespace request_chaining {

// A panic that unwinds through a Lock poisons the slot: the handler may be
// half-way through a change, so every later Lock panics too.
template <class Handler>
class HandlerSlot : public async_world::PoisoningMutex<Handler> {
 public:
  using Lock = typename async_world::PoisoningMutex<Handler>::Lock;
  HandlerSlot()
      : async_world::PoisoningMutex<Handler>("route handler lock poisoned by an earlier panic") {}
};

}  // namespace request_chaining

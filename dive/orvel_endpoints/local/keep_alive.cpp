#include "dive/orvel_endpoints/local/keep_alive.h"

namespace orvel_endpoints::local {

KeepAlive start_keep_alive(const StartRequest&) {
  return [] {};
}

}  // namespace orvel_endpoints::local

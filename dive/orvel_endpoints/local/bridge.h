#pragma once
// The route table of the process, made once on the first request line.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "dive/orvel_endpoints/local/completion_side.h"
#include "dive/orvel_local/bridge.h"
#include "shared/request_chaining/route.h"

namespace orvel_endpoints::local {

struct LocalBridgeOptions {
  orvel_local::EngineSteps engine = orvel_local::EngineSteps::standard();
  std::function<CompletionSide(orvel_local::EngineSender)> completion_side = make_completion_side;
};

// The body of the encoder warm-up thread: builds the shared encoder early.
void warm_up_encoder();

// Starts the local side: the encoder warm-up, the engine channel, the
// completion client, the engine thread "local-forwarder", and the route
// table with FindCompletions, FireQuery, IsEnabled, LocalSettings,
// LocalModelDownloadState, DownloadLocalModel, LocalModelRelatedData and
// GetLogs. A thread that cannot be started stops the caller (a panic).
request_chaining::RouteTable start_local_bridge(LocalBridgeOptions options = {});

// A route table built on first use. Threads that ask while it is being built
// wait for it. If building fails (a panic), the asking thread stops and so
// does every later one: the table is never built again.
class LazyRouteTable {
 public:
  explicit LazyRouteTable(std::function<request_chaining::RouteTable()> build)
      : build_(std::move(build)) {}

  const request_chaining::RouteTable& get();

 private:
  std::function<request_chaining::RouteTable()> build_;
  std::mutex mutex_;
  std::atomic<const request_chaining::RouteTable*> ready_{nullptr};
  std::unique_ptr<request_chaining::RouteTable> table_;
  bool failed_ = false;
};

// The process-wide route table, built by start_local_bridge.
const request_chaining::RouteTable& local_route_table();

}  // namespace orvel_endpoints::local

#pragma once
// The route table of the process, made once on the first request line.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "shared/request_chaining/route.h"

namespace orvel_endpoints::local {

// Builds the route table with every route that exists so far. Stand-in for
// the engine bridge's start, which will also start the engine side and
// register the completion, settings, download, model-data and log routes.
request_chaining::RouteTable start_local_bridge();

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

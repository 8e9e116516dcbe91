#pragma once
// The route table of the process, made once on the first request line.

#include "shared/request_chaining/route.h"

namespace orvel_endpoints::local {

// Builds the route table with every route that exists so far. Stand-in for
// the engine bridge's start, which will also start the engine side and
// register the completion, settings, download, model-data and log routes.
request_chaining::RouteTable start_local_bridge();

// The process-wide route table, built by start_local_bridge on first use;
// threads that arrive meanwhile wait for it. If building it fails, this
// thread and every later caller stop with a panic; it is never retried.
const request_chaining::RouteTable& local_route_table();

}  // namespace orvel_endpoints::local

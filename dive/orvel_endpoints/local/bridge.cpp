#include "dive/orvel_endpoints/local/bridge.h"

#include "base/panic/panic.h"
#include "dive/orvel_endpoints/local/handlers/download_routes.h"
#include "dive/orvel_endpoints/local/handlers/is_enabled.h"
#include "dive/orvel_endpoints/local/handlers/local_settings.h"
#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local {

request_chaining::RouteTable start_local_bridge() {
  request_chaining::RouteTable table;
  table.add(std::make_unique<request_chaining::FramedRoute<handlers::IsEnabledRoute>>());
  table.add(std::make_unique<request_chaining::FramedRoute<handlers::LocalSettingsRoute>>());
  table.add(
      std::make_unique<request_chaining::FramedRoute<handlers::LocalModelDownloadStateRoute>>());
  table.add(std::make_unique<request_chaining::FramedRoute<handlers::DownloadLocalModelRoute>>());
  table.add(
      std::make_unique<request_chaining::FramedRoute<handlers::LocalModelRelatedDataRoute>>());
  return table;
}

const request_chaining::RouteTable& LazyRouteTable::get() {
  // After the build the table is only read, without taking the lock.
  if (const auto* table = ready_.load(std::memory_order_acquire)) return *table;
  std::lock_guard lock(mutex_);
  if (const auto* table = ready_.load(std::memory_order_acquire)) return *table;
  if (failed_) panic_support::panic("the local route table could not be created");
  try {
    table_ = std::make_unique<request_chaining::RouteTable>(build_());
  } catch (...) {
    failed_ = true;
    throw;
  }
  ready_.store(table_.get(), std::memory_order_release);
  return *table_;
}

const request_chaining::RouteTable& local_route_table() {
  static auto* table = new LazyRouteTable(start_local_bridge);
  return table->get();
}

}  // namespace orvel_endpoints::local

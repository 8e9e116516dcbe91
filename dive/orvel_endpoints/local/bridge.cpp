#include "dive/orvel_endpoints/local/bridge.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/panic/panic.h"
#include "dive/orvel_endpoints/local/handlers/is_enabled.h"
#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local {

request_chaining::RouteTable start_local_bridge() {
  request_chaining::RouteTable table;
  table.add(std::make_unique<request_chaining::FramedRoute<handlers::IsEnabledRoute>>());
  return table;
}

namespace {

struct TableSlot {
  std::mutex mutex;
  std::atomic<const request_chaining::RouteTable*> ready{nullptr};
  bool failed = false;
};

TableSlot& table_slot() {
  static auto* slot = new TableSlot;
  return *slot;
}

}  // namespace

const request_chaining::RouteTable& local_route_table() {
  TableSlot& slot = table_slot();
  if (const auto* table = slot.ready.load(std::memory_order_acquire)) return *table;
  std::lock_guard lock(slot.mutex);
  if (const auto* table = slot.ready.load(std::memory_order_acquire)) return *table;
  if (slot.failed) panic_support::panic("the local route table could not be created");
  try {
    auto* table = new request_chaining::RouteTable(start_local_bridge());
    slot.ready.store(table, std::memory_order_release);
    return *table;
  } catch (...) {
    slot.failed = true;
    throw;
  }
}

}  // namespace orvel_endpoints::local

/*
 * Builds the process's request routing. start_local_bridge starts a detached encoder warm-up
 * thread and a detached engine thread, joins the completion side to the engine through a channel,
 * and fills a route table. LazyRouteTable defers that build to the first get and hands every
 * thread the same table, using an atomic pointer for the fast path and a mutex for the build.
 * local_route_table keeps one such lazy table for the whole process.
 */
#include "dive/orvel_endpoints/local/bridge.h"

#include <system_error>
#include <thread>

#include "base/panic/panic.h"
#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel_endpoints/local/handlers/download_routes.h"
#include "dive/orvel_endpoints/local/handlers/is_enabled.h"
#include "dive/orvel_endpoints/local/handlers/local_settings.h"
#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local {
namespace {

// Wraps a default-constructed route type in FramedRoute and returns it as the owning base pointer
// the table takes.
template <class Route>
std::unique_ptr<request_chaining::Route> framed() {
  return std::make_unique<request_chaining::FramedRoute<Route>>();
}

void add_if_present(request_chaining::RouteTable& table,
                    std::unique_ptr<request_chaining::Route> route) {
  // A null route is skipped, so its kind gets no entry and a lookup of that kind finds nothing.
  if (route) table.add(std::move(route));
}

}  // namespace

void warm_up_encoder() {
  (void)orvel::shared_gpt_encoder();
}

request_chaining::RouteTable start_local_bridge(LocalBridgeOptions options) {
  try {
    // Detached, so the encoder is built while the table is assembled; a panic inside it is caught
    // by run_catching_panics on that thread.
    std::thread([] { panic_support::run_catching_panics(warm_up_encoder); }).detach();
  } catch (const std::system_error&) {
    panic_support::panic("failed to spawn thread");
  }
  // The sender goes to the completion side and the receiver to the engine thread, so completion
  // routes reach the engine only through this channel.
  auto [engine_tx, engine_rx] = orvel_local::engine_channel();
  // The side must exist before the engine thread starts, because its on_reply is moved into that
  // thread.
  CompletionSide side = options.completion_side(std::move(engine_tx));
  try {
    orvel_local::start_engine_thread({std::move(engine_rx), std::move(side.on_reply)},
                                     std::move(options.engine))
        .detach();
  } catch (const std::system_error&) {
    panic_support::panic("called `Result::unwrap()` on an `Err` value");
  }

  request_chaining::RouteTable table;
  add_if_present(table, std::move(side.find_completions));
  add_if_present(table, std::move(side.fire_query));
  table.add(framed<handlers::IsEnabledRoute>());
  table.add(framed<handlers::LocalSettingsRoute>());
  table.add(framed<handlers::LocalModelDownloadStateRoute>());
  table.add(framed<handlers::DownloadLocalModelRoute>());
  table.add(framed<handlers::LocalModelRelatedDataRoute>());
  add_if_present(table, std::move(side.get_logs));
  return table;
}

const request_chaining::RouteTable& LazyRouteTable::get() {
  // After the build the table is only read, without taking the lock.
  if (const auto* table = ready_.load(std::memory_order_acquire)) return *table;
  std::lock_guard lock(mutex_);
  // Checked again under the lock: a thread that waited for the builder finds the finished table
  // here and does not build a second one.
  if (const auto* table = ready_.load(std::memory_order_acquire)) return *table;
  // After one failed build, every later caller panics with this message and build_ is never called
  // again.
  if (failed_) panic_support::panic("the local route table could not be created");
  try {
    table_ = std::make_unique<request_chaining::RouteTable>(build_());
  } catch (...) {
    // Whatever build_ throws marks the table failed under the lock before it is rethrown to this
    // caller.
    failed_ = true;
    throw;
  }
  // Published only after table_ holds the table; this release pairs with the acquire loads, so a
  // reader never sees a half-built table.
  ready_.store(table_.get(), std::memory_order_release);
  return *table_;
}

const request_chaining::RouteTable& local_route_table() {
  // Never deleted, so the table stays valid for threads still using it during static destruction;
  // the build uses the default options.
  static auto* table = new LazyRouteTable([] { return start_local_bridge(); });
  return table->get();
}

}  // namespace orvel_endpoints::local

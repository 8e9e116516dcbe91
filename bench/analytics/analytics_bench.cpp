// A burst of analytics events to a local HTTPS endpoint: events per second
// through the whole sender (publish, queue, completion with the observers'
// properties, scrambling, one POST each on the shared client), against the
// floor of bare POSTs of the same bodies on the same client and connection.
// Checks that every event arrives once and in publication order, and how many
// TCP connections carried them.

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/analytics-event/publish.h"
#include "base/corvane_http_api/config.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "shared/analytics/send_params.h"
#include "shared/analytics/send_queue.h"
#include "shared/http_requests/shared_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using analytics_event::AnalyticsEvent;
constexpr int kBurst = 10000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

AnalyticsEvent burst_event(int i) {
  auto event = AnalyticsEvent("bench-burst")
                   .with_property("i", i)
                   .with_property("language", "rust")
                   .with_property("model", "XSmall");
  event.obfuscated_properties.insert("file", "src/some/module/main.rs");
  return event;
}

}  // namespace

int main() {
  test_support::Certificate root = test_support::make_root_ca("Analytics Bench Root");
  test_support::Certificate certificate = test_support::make_server_certificate(root);
  corvane_http_api::config::TlsSettings tls;
  if (!tls.roots.add(root.der())) return 1;
  corvane_http_api::config::replace_tls_settings(std::move(tls));

  // The floor: bare POSTs of a body of the same size, one after another.
  {
    test_support::LocalServer floor_server(certificate);
    floor_server.post("/notify/v1",
                      [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
    // The endpoint keeps a connection for the whole run, so the count shows the client's reuse.
    floor_server.handlers().set_keep_alive_max_count(4 * kBurst);
    floor_server.start();
    const std::string body = R"({"kind":"bench-burst","i":1234,"language":"rust","model":"XSmall",)"
                             R"("extra_info":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
    auto& client = http_requests::shared_client();
    (void)client.send(http_requests::Request::post(floor_server.url("/notify/v1"), body));
    const auto start = Clock::now();
    int failed = 0;
    for (int i = 0; i < kBurst; ++i) {
      auto request = http_requests::Request::post(floor_server.url("/notify/v1"), body);
      request.headers.add("x-attempt", "1");
      request.headers.add("Content-Type", "application/json");
      auto response = client.send(request);
      failed += !response || response->head.status != 200;
    }
    const double floor_rate = kBurst / seconds_since(start);
    std::printf("%-58s %10.0f events/s (%d failed, %zu connections)\n",
                "floor: bare POSTs on the shared client", floor_rate, failed,
                floor_server.connections());

    test_support::LocalServer server(certificate);
    server.post("/notify/v1",
                [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
    server.handlers().set_keep_alive_max_count(4 * kBurst);
    server.start();
    analytics::set_send_params_provider(analytics::analytics_send_params_provider(server.url("/")));
    analytics::start_analytics_send_loop();
    const auto burst_start = Clock::now();
    for (int i = 0; i < kBurst; ++i) analytics_event::publish_analytics_event(burst_event(i));
    const double publish_seconds = seconds_since(burst_start);
    // Stop returns once every event published before it has been sent.
    analytics::stop_analytics_send_loop();
    const double rate = kBurst / seconds_since(burst_start);

    int arrived = 0, out_of_order = 0, next = 0;
    for (const auto& request : server.requests()) {
      auto body_json = nlohmann::json::parse(request.body, nullptr, false);
      if (body_json.is_discarded() || body_json.value("kind", "") != "bench-burst") continue;
      ++arrived;
      out_of_order += body_json.value("i", -1) != next;
      next = body_json.value("i", -1) + 1;
    }
    std::printf("%-58s %10.0f events/s ratio %.2f of the bare POSTs\n",
                "burst of 10,000 events through the sender", rate, rate / floor_rate);
    std::printf("%-58s %10.3f s\n", "publishing the burst (the producer's cost)", publish_seconds);
    std::printf("%-58s %10d of %d (lost %d, out of order %d, %zu connections)\n",
                "arrived at the endpoint", arrived, kBurst, kBurst - arrived, out_of_order,
                server.connections());
    return arrived == kBurst && out_of_order == 0 ? 0 : 1;
  }
}

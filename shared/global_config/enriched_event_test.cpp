// An event published in a process whose configuration is loaded travels to a
// local HTTPS endpoint with the global properties, then the thirty of
// "Basic", then those of "Global Config", then its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/analytics-event/analytics_event.h"
#include "base/analytics-event/publish.h"
#include "base/analytics-event/registry.h"
#include "base/async_world/event_bus.h"
#include "base/corvane_http_api/config.h"
#include "base/mock_fs/file_system.h"
#include "base/system_util/machine.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "base/test_support/temp_dir.h"
#include "base/test_support/temp_home.h"
#include "shared/analytics/basic_analytics_observer.h"
#include "shared/analytics/observers.h"
#include "shared/analytics/send_queue.h"
#include "shared/global_config/features.h"
#include "shared/global_config/global_config_observer.h"
#include "shared/global_config/shared_global_config.h"

namespace global_config {
namespace {

using analytics_event::Json;
using namespace std::chrono_literals;

// The configuration file the loaded process reads. Its values reappear in the expected block
// below: generation 30, local_model_size "Medium", guuid "g", gusr as alternative_guuid, and
// creation_time as both time and timeStamp.
constexpr const char* kConfigFile = R"({
  "creation_time": "2024-05-06T07:08:09.5Z",
  "enable_telemetry": true,
  "guuid": "g",
  "gusr": {"egc": "e"},
  "dive_completions_work_mode": "Hybrid",
  "generation": 30,
  "line_suggestions": true,
  "local_model_size": "Medium",
  "inline_suggestions_mode": true,
  "snippets_enabled_v2": false
})";
// The same instant as creation_time above, counted in nanoseconds since the Unix epoch. timeStamp
// is expected to be exactly this count written as text, and the heartbeat file's time is set
// relative to it.
constexpr UtcTime kCreated = UtcTime(1714979289'500'000'000ns);

// The load of the running program, over a config folder of the test's own.
LoadEnvironment load_environment(const mock_fs::FileSystem& fs) {
  // Each hook is fixed so the load depends only on the test's folder. There is no git email and no
  // recorded install time, install-time writes and session properties are dropped, faults are
  // ignored, and the client name is constant.
  LoadEnvironment e;
  e.fs = &fs;
  e.git_email = [](GitUser::Source) { return std::nullopt; };
  // Generation draws and feature checks use the built-in tables from features.cpp. The
  // configuration file already gives generation 30, which the expected block reports.
  e.draw_generation = [] { return draw_generation(); };
  e.feature_enabled = [](const GlobalConfig& c, std::string_view name) {
    return is_feature_enabled(c, name);
  };
  e.read_install_time = [] { return std::optional<defaults::UtcDateTime>(); };
  e.write_install_time = [](const defaults::UtcDateTime&) {};
  e.set_session_property = [](std::string, std::string) {};
  e.on_fault = [] {};
  e.client_name = [] { return std::optional<std::string>("vscode"); };
  e.start_watcher = false;
  e.register_observer = true;
  return e;
}

TEST(EnrichedEvent, CarriesTheBasicAndConfigurationPropertiesInOrderToTheEndpoint) {
  // The editors' folders: Copilot in VS Code.
  test_support::TempHome home("enriched");
  std::filesystem::create_directories(home / ".vscode" / "extensions" / "github.copilot-1.200.0");
  test_support::TempDir config("enriched_config");
  // The configuration file is written into the temporary folder before load_global_config runs, so
  // the load reads this content.
  test_support::write_file(config / kConfigFileName, kConfigFile);
  // The heartbeat file is empty and gets a modification time 36 hours after kCreated. The expected
  // block reads this back three ways: last_heartbeat 36 hours after time,
  // hours_since_first_heartbeat 36, and days_since_first_heartbeat 1, the whole days in 36 hours.
  test_support::write_file(config / kLastHeartbeatFile, "");
  std::filesystem::last_write_time(
      config / kLastHeartbeatFile,
      std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
          std::chrono::file_clock::from_sys(kCreated + 36h)));
  // Allocated once and never deleted, so the pointer that load_environment stores in e.fs stays
  // valid after this scope ends. It is built over the temporary configuration directory.
  static const auto* fs = new mock_fs::FileSystemWithOverrides(std::nullopt, config.path());

  // The server certificate is signed by a fresh root, and that root is added to the TLS roots used
  // by the HTTP client, so HTTPS to the local server is accepted. The ASSERT stops the test if the
  // root cannot be added.
  auto root = test_support::make_root_ca("Enriched Event Test Root");
  test_support::LocalServer server(test_support::make_server_certificate(root));
  // The endpoint answers 200 to every post. The request bodies are read back from
  // server.requests() after the send loop stops.
  server.post("/notify/v1", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
  server.start();
  corvane_http_api::config::TlsSettings tls;
  ASSERT_TRUE(tls.roots.add(root.der()));
  corvane_http_api::config::replace_tls_settings(std::move(tls));
  analytics::set_send_params_provider(analytics::analytics_send_params_provider(server.url("/")));

  // The built-in observers are registered, the configuration is loaded and the client global
  // property is set, all before the event is published.
  analytics::register_builtin_observers();
  auto handle = load_global_config(load_environment(*fs));
  analytics_event::set_global_property("client", "vscode");

  // The subscription is made before the send loop starts and before publishing, so this event's
  // flush acknowledgement cannot arrive before anyone listens.
  auto acks = *async_world::subscribe_blocking<std::string>("analytics_event_flushed");
  analytics::start_analytics_send_loop();
  auto event = analytics_event::AnalyticsEvent("enriched-test").with_property("own", 1);
  // The id is copied before the event is moved into publish_analytics_event, because it is the
  // value the acknowledgement carries.
  const std::string id = event.id;
  analytics_event::publish_analytics_event(std::move(event));
  // Acknowledgements of other events are skipped. Each wait is bounded by the hang guard, and a
  // timeout or empty result fails the test instead of hanging it.
  for (;;) {
    auto ack = acks.recv_timeout(test_support::kHangGuard);
    ASSERT_TRUE(ack && ack->has_value()) << "no acknowledgement";
    if (ack->value() == id) break;
  }
  analytics::stop_analytics_send_loop();

  // Only this test's event; another test's detached reporter may send its own.
  std::vector<Json> sent;
  // Every request body is parsed as JSON and kept only when its kind is this test's event, so
  // sends from other tests do not count.
  for (const auto& request : server.requests()) {
    Json parsed = Json::parse(request.body);
    if (parsed.value("kind", "") == "enriched-test") sent.push_back(std::move(parsed));
  }
  ASSERT_EQ(sent.size(), 1u);
  const Json body = sent[0];
  std::vector<std::string> keys;
  // Keys are collected in the body's order, so comparing them with expected_keys checks the order
  // of the properties and not only which ones are present.
  for (const auto& [key, value] : body.items()) keys.push_back(key);

  // The expected order is kind and client, then the basic property names, then the configuration
  // block in the order written below, then the event's own property.
  std::vector<std::string> expected_keys = {"kind", "client"};
  for (auto name : analytics::kBasicPropertyNames) expected_keys.emplace_back(name);
  // seconds_since_installation is copied from the body because it depends on the current time.
  // Here only its position is checked; its size is checked further down.
  Json config_block = {{"last_heartbeat", "2024-05-07T19:08:09.500Z"},
                       {"days_since_first_heartbeat", 1},
                       {"hours_since_first_heartbeat", 36},
                       {"seconds_since_installation", body["seconds_since_installation"]},
                       {"hub_version", 9},
                       {"time", "2024-05-06T07:08:09.500Z"},
                       {"snippets_enabled", false},
                       {"line_completions_enabled", true},
                       {"beta_enabled", false},
                       {"local_enabled", false},
                       {"old_cloud_enabled", true},
                       {"cloud_enabled", true},
                       {"preferences_dive_completions_work_mode", "Hybrid"},
                       {"generation", 30},
                       {"local_model_size", "Medium"},
                       {"telemetryEnabled", true},
                       {"timeStamp", "1714979289500000000"},
                       {"preferences_numberOfSuggestionsPerPopup", 5},
                       {"preferences_extensions_filter_list", nullptr},
                       {"preferences_omit_prefix_suggestions", nullptr},
                       {"preferences_dive_cloud", nullptr},
                       {"preferences_dive_local", "Unset"},
                       {"preferences_inline_suggestions_mode", true},
                       {"preferences_hybrid_rendering_mode", nullptr},
                       {"is_alpha", false},
                       {"guuid", "g"},
                       {"has_git_repos", nullptr},
                       {"alternative_guuid", {{"egc", "e"}}},
                       {"is_config_in_fault_state", false},
                       {"has_cp", true}};
  for (const auto& [key, value] : config_block.items()) expected_keys.push_back(key);
  expected_keys.push_back("own");
  EXPECT_EQ(keys, expected_keys);

  Json got_block = Json::object();
  // Comparing the dumps requires matching values and JSON types. For example, generation must be
  // the number 30, timeStamp a string, and the unset preferences null.
  for (const auto& [key, value] : config_block.items()) got_block[key] = body[key];
  EXPECT_EQ(got_block.dump(), config_block.dump());
  // The installation lies years back.
  EXPECT_GT(body["seconds_since_installation"].get<std::int64_t>(), 60'000'000);

  EXPECT_EQ(body["kind"], "enriched-test");
  EXPECT_EQ(body["client"], "vscode");
  EXPECT_EQ(body["own"], 1);
  // Process facts are recomputed by the test: the process id, the host name, and the install uuid
  // derived from the hardware addresses and that host name.
  EXPECT_EQ(body["process_id"], static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(body["current_version"], "4.240.0");
  EXPECT_EQ(body["os"], "Linux");
  const std::string host = system_util::host_name().value_or("");
  EXPECT_EQ(body["hostname"], host);
  EXPECT_EQ(body["install_uuid"], analytics::install_uuid(system_util::hardware_addresses(), host));
  EXPECT_EQ(body["binary_name"], "shared_global_config_test");
}

}  // namespace
}  // namespace global_config

/*
 * Tests the LocalSettings route. Direct calls check that a good body replaces the settings and
 * replies null. They check that bad bodies and version 0 change neither the settings nor the
 * waiters, and that each accepted request wakes the subscribers registered before it. A last test
 * sends the request over a line-based test connection. The settings are process-wide, so each test
 * first sets the state it relies on.
 */
#include "dive/orvel_endpoints/local/handlers/local_settings.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "dive/orvel_endpoints/local/bridge.h"
#include "dive/orvel_endpoints/local/test_support.h"

namespace orvel_endpoints::local::handlers {
namespace {

using request_chaining::RoutingStatus;

constexpr const char* kModel =
    R"({"modelId": "m", "uploadTime": "2021-05-25T15:38:00.000Z",
        "crc32OverFileWithoutHeaders": "89ce67cd", "modelSize": "XSmall",
        "isProductionReady": true, "isManuallySelectable": false})";

// The extra key is not part of Settings and the first test still succeeds, so unknown keys are
// skipped. Only is_enabled and rate_limit_amount vary, which lets the tests tell bodies apart.
json::Value settings_body(bool enabled, unsigned rate_limit_amount) {
  auto text = std::string(R"({"extra": [1, 2], "run": {"is_enabled": )") +
              (enabled ? "true" : "false") +
              R"(, "omit_prefix_suggestions": false, "line_suggestions": true},
      "tune": {"enable_power_saving_mode": false},
      "cpu_model": {"enable_power_saving_mode": true, "rate_limit_amount": )" +
              std::to_string(rate_limit_amount) + R"(},
      "download": {"meta_data_base_url": "https://x.test", "model": )" +
              kModel + "}}";
  return json::parse(text).value();
}

TEST(LocalSettingsRoute, ReplacesEveryPartAndRepliesNull) {
  auto reply = handle_local_settings(1, settings_body(true, 7));
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  EXPECT_TRUE(reply->is_null());
  auto current = orvel_local::current_local_settings();
  EXPECT_EQ(current.cpu_model.rate_limit_amount, 7u);
  EXPECT_TRUE(current.run.line_suggestions);
  EXPECT_EQ(current.download.meta_data_base_url, "https://x.test");

  // The array form in declaration order reads the same.
  json::Value object = settings_body(true, 8);
  // The rate 8 differs from the 7 set above, so the check below shows that the array form was
  // applied.
  json::Value array =
      json::Value::array({object["cpu_model"], object["download"], object["tune"], object["run"]});
  ASSERT_TRUE(handle_local_settings(1, array).has_value());
  EXPECT_EQ(orvel_local::current_local_settings().cpu_model.rate_limit_amount, 8u);
}

TEST(LocalSettingsRoute, ARefusedBodyChangesNothingAndWakesNobody) {
  // is_enabled is set to false before each subscribe_if_local_disabled call in these tests, and
  // the call then returns a waiter.
  ASSERT_TRUE(handle_local_settings(1, settings_body(false, 11)).has_value());
  const auto before = orvel_local::current_local_settings();
  auto waiter = orvel_local::subscribe_if_local_disabled();
  ASSERT_TRUE(waiter.has_value());

  // One object lacks a required part, and one array holds three elements instead of the four
  // parts. Both give BadRequestBody with a null body.
  json::Value without_run = settings_body(true, 12);
  without_run.erase("run");
  json::Value three = json::Value::array({1, 2, 3});
  for (const json::Value* body : {&without_run, &three}) {
    auto reply = handle_local_settings(1, *body);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().status, RoutingStatus::BadRequestBody);
    EXPECT_TRUE(reply.error().body.is_null());
  }
  // Version 0 gives UnknownVersion with a message that names the route.
  auto zero = handle_local_settings(0, settings_body(true, 13));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().status, RoutingStatus::UnknownVersion);
  EXPECT_EQ(json::write_compact(zero.error().body),
            R"({"message":"No version 0 for route `LocalSettings`"})");

  EXPECT_EQ(orvel_local::current_local_settings(), before);
  // Empty rather than a message: none of the refused requests woke the waiter.
  EXPECT_EQ(waiter->try_recv().error(), async_world::RecvError::Empty);
}

TEST(LocalSettingsRoute, EachRequestWakesTheWaitersRegisteredSinceTheLastOne) {
  ASSERT_TRUE(handle_local_settings(1, settings_body(false, 1)).has_value());
  auto first = orvel_local::subscribe_if_local_disabled();
  ASSERT_TRUE(first.has_value());
  // This request wakes first and leaves no subscriber registered, so a waiter is woken once and
  // then dropped.
  ASSERT_TRUE(handle_local_settings(1, settings_body(false, 1)).has_value());
  EXPECT_TRUE(first->try_recv().has_value());
  EXPECT_EQ(orvel_local::settings_subscriber_count(), 0u);

  auto second = orvel_local::subscribe_if_local_disabled();
  ASSERT_TRUE(second.has_value());
  // A waiter registered after a request has nothing queued from it; only the next request wakes
  // it.
  EXPECT_EQ(second->try_recv().error(), async_world::RecvError::Empty);
  ASSERT_TRUE(handle_local_settings(1, settings_body(false, 1)).has_value());
  EXPECT_TRUE(second->try_recv().has_value());
}

TEST(LocalSettingsRoute, IsServedOverTheConnection) {
  // The route table is built on first use and kept for the rest of the process.
  testing::TestServer server([]() -> const request_chaining::RouteTable& {
    static const auto* table = new request_chaining::RouteTable(
        start_local_bridge({orvel_local::EngineSteps::without_model("no model here")}));
    return *table;
  });
  testing::LineClient client(server.port());
  json::Value request = json::Value::object();
  request["version"] = 1;
  request["kind"] = "LocalSettings";
  request["body"] = settings_body(true, 21);
  // Each reply is one compact JSON line ending in a newline, echoing version and kind beside the
  // status.
  EXPECT_EQ(client.ask(json::write_compact(request)),
            R"({"version":1,"kind":"LocalSettings","status":"Success","body":null})"
            "\n");
  EXPECT_EQ(orvel_local::current_local_settings().cpu_model.rate_limit_amount, 21u);
  // An empty object lacks every required part, so it gives BadRequestBody with a null body.
  EXPECT_EQ(client.ask(R"({"version":1,"kind":"LocalSettings","body":{}})"),
            R"({"version":1,"kind":"LocalSettings","status":"BadRequestBody","body":null})"
            "\n");
}

}  // namespace
}  // namespace orvel_endpoints::local::handlers

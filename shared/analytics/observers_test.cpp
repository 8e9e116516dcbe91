/*
 * Tests for registration and collection through the process-wide registry. Registered observers
 * are never removed, so each test gives its observers their own kinds and SetUp clears only the
 * global properties. Results are compared through without_basic so Basic's properties do not
 * matter.
 */
#include "shared/analytics/observers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/test_support/captured_log.h"
#include "shared/analytics/testing/basic_properties.h"
#include "shared/defaults/properties.h"

namespace analytics {
namespace {

using analytics::testing::without_basic;
using analytics_event::Json;
using analytics_event::PropertiesProvider;
using analytics_event::PropertyMap;

// Adds fixed entries, plus "ctx" copied from the context when asked to.
class Provider : public PropertiesProvider {
 public:
  explicit Provider(Json entries) : entries_(std::move(entries)) {}
  void add_properties(PropertyMap& properties, const PropertyMap& context) override {
    for (auto& [k, v] : entries_.items()) {
      // The value "from-context" is replaced by the context's "ctx", or by null when the context
      // lacks it.
      if (v == "from-context") {
        properties.insert(k, context.find("ctx") ? *context.find("ctx") : Json());
      } else {
        properties.insert(k, v);
      }
    }
  }

 private:
  Json entries_;
};

// Observers stay registered for the rest of the process, so each test's
// observers accept only that test's own kind.
class Observer : public analytics_event::AnalyticsObserver {
 public:
  // name_calls, when given, counts every name() call; the counter must outlive the observer, which
  // stays registered.
  Observer(std::string name, std::string kind, Json props, Json obfuscated = Json::object(),
           std::atomic<int>* name_calls = nullptr)
      : name_(std::move(name)),
        kind_(std::move(kind)),
        props_(std::move(props)),
        obfuscated_(std::move(obfuscated)),
        name_calls_(name_calls) {}
  std::string name() const override {
    if (name_calls_) ++*name_calls_;
    return name_;
  }
  bool accepts(std::string kind) const override { return kind == kind_; }
  std::unique_ptr<PropertiesProvider> properties_provider() const override {
    return std::make_unique<Provider>(props_);
  }
  std::unique_ptr<PropertiesProvider> obfuscated_properties_provider() const override {
    return std::make_unique<Provider>(obfuscated_);
  }

 private:
  std::string name_, kind_;
  Json props_, obfuscated_;
  std::atomic<int>* name_calls_;
};

class Observers : public ::testing::Test {
 protected:
  // Resets only the global properties; observers registered by earlier tests remain.
  void SetUp() override {
    analytics_event::with_registry_write(
        [](analytics_event::AnalyticsState& r) { r.global_properties = PropertyMap(); });
  }
};

TEST_F(Observers, GlobalPropertiesComeFirstAndProvidersOverwriteInPlace) {
  analytics_event::set_global_property("client", "vscode");
  analytics_event::set_global_property("shared", "global");
  // "first" overwrites "shared" where the global left it, "second" then overwrites "a" from 1 to 2
  // in its first position, and "b" is appended last; "other kind" does not accept the kind.
  register_analytics_observer(std::make_unique<Observer>(
      "first", "obs-kind-a", Json{{"shared", "first"}, {"a", 1}, {"c", "from-context"}}));
  register_analytics_observer(
      std::make_unique<Observer>("second", "obs-kind-a", Json{{"a", 2}, {"b", true}}));
  register_analytics_observer(
      std::make_unique<Observer>("other kind", "obs-kind-other", Json{{"never", 1}}));

  PropertyMap context;
  // The context is passed to every provider, so "c" gets "given".
  context.insert("ctx", "given");
  auto got = collect_event_properties("obs-kind-a", context);
  EXPECT_EQ(without_basic(got.properties),
            R"({"client":"vscode","shared":"first","a":2,"c":"given","b":true})");
  EXPECT_TRUE(got.obfuscated.empty());
}

TEST_F(Observers, WildcardReachesEveryObserverAndAnObserverTwiceRunsTwice) {
  register_analytics_observer(
      std::make_unique<Observer>("w1", "obs-kind-w1", Json{{"w1", 1}}, Json{{"o", "w1"}}));
  register_analytics_observer(std::make_unique<Observer>("w2", "obs-kind-w2", Json{{"w2", 2}}));
  // A second observer of the same kind runs after the first, so its 3 and "w3" replace 1 and "w1"
  // in both maps.
  register_analytics_observer(
      std::make_unique<Observer>("w1 again", "obs-kind-w1", Json{{"w1", 3}}, Json{{"o", "w3"}}));

  auto only_w1 = collect_event_properties("obs-kind-w1", {});
  EXPECT_EQ(without_basic(only_w1.properties), R"({"w1":3})");
  EXPECT_EQ(only_w1.obfuscated.to_json().dump(), R"({"o":"w3"})");

  // The wildcard also reaches w2, whose own kind was never asked for.
  auto all = collect_event_properties(kWildcardKind, {});
  EXPECT_TRUE(all.properties.contains("w1"));
  EXPECT_TRUE(all.properties.contains("w2"));
  // "Wildcard" is not the wildcard.
  EXPECT_EQ(without_basic(collect_event_properties("Wildcard", {}).properties), "{}");
}

TEST_F(Observers, RegistrationLogsTheNameOnlyAtTrace) {
  // Static: the observers stay registered, and later tests ask their names.
  static std::atomic<int> name_calls;
  name_calls = 0;

  // Before the level is raised to Trace, registration must not call name() at all.
  test_support::CapturedLog log(logging::Level::Debug);
  register_analytics_observer(std::make_unique<Observer>("Quiet", "obs-kind-q", Json::object(),
                                                         Json::object(), &name_calls));
  EXPECT_EQ(name_calls, 0);

  logging::set_max_level(logging::Level::Trace);
  register_analytics_observer(std::make_unique<Observer>("Loud", "obs-kind-q", Json::object(),
                                                         Json::object(), &name_calls));
  // At Trace, one call to name() and exactly one captured line.
  EXPECT_EQ(name_calls, 1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"TRACE analytics_event Registering analytics observer: Loud"});
}

TEST_F(Observers, ThePreferenceObserverIsRegisteredOnceAndContributesToHeartbeatAndWildcardOnly) {
  std::vector<std::thread> first_callers;
  // Eight concurrent first calls must leave exactly one properties-observer registered.
  for (int i = 0; i < 8; ++i) first_callers.emplace_back([] { register_builtin_observers(); });
  for (auto& t : first_callers) t.join();
  const auto registered = analytics_event::with_registry_read([](const auto& state) {
    int n = 0;
    for (const auto& observer : state.observers) n += observer->name() == "properties-observer";
    return n;
  });
  EXPECT_EQ(registered, 1);

  // A session property named "observers_test" is added as "session_observers_test", but only for
  // the kinds "wildcard" and "heartbeat".
  defaults::set_session_property("observers_test", "yes");
  for (const char* kind : {"wildcard", "heartbeat"}) {
    const auto collected = collect_event_properties(kind, {});
    const Json* value = collected.properties.find("session_observers_test");
    ASSERT_NE(value, nullptr) << kind;
    EXPECT_EQ(*value, "yes");
  }
  // Kind matching is exact: different case, a trailing space or another kind gives no session
  // property.
  for (const char* kind : {"Heartbeat", "heartbeat ", "local-process-started"}) {
    EXPECT_FALSE(collect_event_properties(kind, {}).properties.contains("session_observers_test"))
        << kind;
  }
}

}  // namespace
}  // namespace analytics

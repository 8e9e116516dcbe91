/*
 * Tests the process-wide global property map: setting an existing key keeps its position, removing
 * a key moves the last entry into the freed slot, and removing an absent key changes nothing. It
 * also checks how set_private_model_properties writes or replaces the private-model keys. Every
 * test and every table case starts from an empty map.
 */
#include "base/analytics-event/registry.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/analytics-event/private_model.h"

namespace analytics_event {
namespace {

// The global properties are process-wide; each test starts from none.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the whole map under the registry's write access, so entries left by an earlier test
    // or case never show up in a dump.
    with_registry_write([](AnalyticsState& r) { r.global_properties = PropertyMap(); });
  }
  static std::string dump() { return global_properties().to_json().dump(); }
};

TEST_F(Registry, SetKeepsThePlaceAndRemoveMovesTheLastIn) {
  set_global_property("client", "vscode");
  insert_global_property_value("cv_cpu_compatible", true);
  set_global_property("ide_version", "1.90");
  set_global_property("client", "jetbrains");
  EXPECT_EQ(dump(), R"({"client":"jetbrains","cv_cpu_compatible":true,"ide_version":"1.90"})");
  // With client, cv_cpu_compatible and ide_version in that order, removing client at position 0
  // moves ide_version, the last entry, into that slot.
  remove_global_property("client");
  EXPECT_EQ(dump(), R"({"ide_version":"1.90","cv_cpu_compatible":true})");
  remove_global_property("absent");
  EXPECT_EQ(dump(), R"({"ide_version":"1.90","cv_cpu_compatible":true})");
}

TEST_F(Registry, PrivateModelProperties) {
  struct Case {
    const char* name;
    ModelIdentity model;
    const char* before;  // global properties present beforehand, as JSON
    const char* after;
  } cases[] = {
      {"public model",
       {"public-m", "0a1b2c3d", std::nullopt, std::nullopt},
       R"({})",
       R"({"using_private_local_model":false,"private_local_model_id":"public-m",)"
       R"("local_model_hash":"0a1b2c3d"})"},
      {"team model with a source",
       {"team-m", "deadbeef", "team-7", "upload"},
       R"({})",
       R"({"using_private_local_model":true,"private_local_model_id":"team-m",)"
       R"("private_local_model_source":"upload","local_model_hash":"deadbeef"})"},
      {"an empty team id still counts as a team",
       {"team-m", "deadbeef", "", std::nullopt},
       R"({})",
       R"({"using_private_local_model":true,"private_local_model_id":"team-m",)"
       R"("local_model_hash":"deadbeef"})"},
      {"a second model replaces all four in place; a lost source lets the last move in",
       {"public-m", "0a1b2c3d", std::nullopt, std::nullopt},
       R"({"client":"vscode","using_private_local_model":true,"private_local_model_id":"team-m",)"
       R"("private_local_model_source":"upload","local_model_hash":"deadbeef","z":1})",
       R"({"client":"vscode","using_private_local_model":false,)"
       R"("private_local_model_id":"public-m","z":1,"local_model_hash":"0a1b2c3d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test body, so SetUp is called by hand to empty the map before each case.
    SetUp();
    Json before = Json::parse(c.before);
    for (auto& [k, v] : before.items()) insert_global_property_value(k, v);
    // An absent team id gives using_private_local_model false, and a present one gives true even
    // when empty; an absent source removes private_local_model_source.
    set_private_model_properties(c.model);
    EXPECT_EQ(dump(), c.after);
  }
}

}  // namespace
}  // namespace analytics_event

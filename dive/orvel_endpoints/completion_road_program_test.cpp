// A completion's whole road through the built program over TCP: a planted
// model file in the models folder, FireQuery, then FindCompletions until the
// engine's tree holds the planted continuation, then one more typed
// character that the cached tree answers at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dive/orvel_endpoints/planted_program_test_support.h"

namespace orvel_endpoints {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local::testing::LineClient;
using testing::ask;
using ::testing::HasSubstr;
using testing::log_lines_with;
using testing::plant_model;
using testing::Program;
using testing::ProgramFolders;

TEST(CompletionRoadProgram, FireQueryThenFindCompletionsGivesThePlantedCompletion) {
  ProgramFolders folders;
  plant_model(folders);
  Program program(
      {"--settings-version", "1", "--settings", testing::settings_file(folders).string()},
      folders.environment());
  LineClient client(testing::port_of(program));

  auto fired =
      ask(client, "FireQuery",
          R"({"path": "src/hello.py", "prefix": "def hello", "prefix_includes_beginning": true, )"
          R"("public": true, "cached_only": false})");
  EXPECT_EQ(fired["status"], "Success");
  EXPECT_TRUE(fired["body"].is_null());

  // The engine loads, tunes and searches meanwhile; each answer comes at once
  // from whatever tree it has sent so far.
  json::Value found;
  const auto deadline = testing::Clock::now() + 120s;
  bool planted = false;
  while (!planted && testing::Clock::now() < deadline) {
    found = ask(client, "FindCompletions", testing::find_completions_body("def hello"));
    ASSERT_EQ(found["status"], "Success") << found.dump();
    for (const auto& c : found["body"]["completions"])
      planted = planted || c["text"] == " hello_world():";
    if (!planted) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(planted) << found.dump() << "\n" << program.err();
  EXPECT_EQ(found["body"]["old_prefix"], " hello");
  EXPECT_EQ(found["kind"], "FindCompletions");

  // One more character: " hello" is now stable, the cached tree below it
  // answers the first request.
  auto typed = ask(client, "FindCompletions", testing::find_completions_body("def hello_"));
  ASSERT_EQ(typed["status"], "Success");
  EXPECT_EQ(typed["body"]["old_prefix"], "_");
  ASSERT_FALSE(typed["body"]["completions"].empty()) << typed.dump();
  EXPECT_EQ(typed["body"]["completions"][0]["text"], "_world():");

  auto logs = ask(client, "GetLogs", "null");
  EXPECT_EQ(logs["status"], "Success");
  EXPECT_FALSE(logs["body"]["log"].empty());
}

TEST(CompletionRoadProgram, AnAlphaUserSendsTheErrorEventOfACacheCutThatFailed) {
  ProgramFolders folders;
  plant_model(folders);
  const fs::path settings = testing::settings_file(folders);
  // The configuration of a user in the alpha group, in the config folder.
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) +
                   "/shared/global_config/testdata/new_install.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  config.replace(config.find(R"("beta_enabled": "No")"), 20, R"("beta_enabled": "Yes")");
  config.replace(config.find(R"("generation": 0)"), 15, R"("generation": 9999)");
  fs::create_directories(folders.config_folder());
  std::ofstream(folders.config_folder() / "corvane_config.json") << config;

  const fs::path log_file = folders.root() / "engine.log";
  Program program({"--settings-version", "1", "--settings", settings.string(), "--log-level",
                   "trace", "-l", log_file.string()},
                  folders.environment(), false, fs::path(CORVANE_BIN_DIR) / "cut-failing-engine");
  LineClient client(testing::port_of(program));
  EXPECT_EQ(ask(client, "FireQuery", testing::fire_query_body("def hello"))["status"], "Success");

  // The engine loads and tunes first; its first cut of a cache fails.
  const std::string sent = "sending analytics event AnalyticsEvent { ";
  const std::string kind = R"(kind: "OutOfRangeError")";
  const std::string dropped = "not sending OutOfRangeError because user is not alpha";
  std::vector<std::string> events;
  bool not_alpha = false;
  const auto deadline = testing::Clock::now() + 180s;
  while (events.empty() && !not_alpha && testing::Clock::now() < deadline) {
    for (const std::string& line : log_lines_with(log_file, sent)) {
      if (line.find(kind) != std::string::npos) events.push_back(line);
    }
    not_alpha = !log_lines_with(log_file, dropped).empty();
    if (events.empty() && !not_alpha) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(not_alpha);
  ASSERT_FALSE(events.empty()) << program.err();
  for (const char* property : {R"("len": )", R"("k": )", R"("v": )"}) {
    EXPECT_THAT(events[0], HasSubstr(property));
  }
}

}  // namespace
}  // namespace orvel_endpoints

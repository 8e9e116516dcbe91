// A completion's whole road through the built program over TCP: a planted
// model file in the models folder, FireQuery, then FindCompletions until the
// engine's tree holds the planted continuation, then one more typed
// character that the cached tree answers at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "dive/orvel_endpoints/planted_program_test_support.h"

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using local::testing::LineClient;
using testing::ask;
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

}  // namespace
}  // namespace orvel_endpoints

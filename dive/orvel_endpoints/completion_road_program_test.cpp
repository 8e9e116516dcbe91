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

#include "base/json/document.h"
#include "base/test_support/run.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local::testing::LineClient;
using ::testing::HasSubstr;
using testing::Program;
using testing::ProgramFolders;

constexpr const char* kChain = "def hello_world():\n    return 42\n";

json::Value ask(LineClient& client, const std::string& kind, const std::string& body) {
  client.send(R"({"version":1,"kind":")" + kind + R"(","body":)" + body + "}\n");
  auto line = client.read_line();
  EXPECT_TRUE(line);
  auto document = json::parse_document(line.value_or("null"));
  EXPECT_TRUE(document) << line.value_or("");
  return document ? document->root() : json::Value();
}

std::string find_body(const std::string& prefix) {
  return R"({"path": "src/hello.py", "prefix": ")" + prefix +
         R"(", "suffix": "", "prefix_includes_beginning": true})";
}

// Writes a planted XSmall model into the models folder and a settings file
// that names it; gives the settings file.
fs::path plant_model(const ProgramFolders& folders) {
  const fs::path models = folders.data_folder() / "models";
  fs::create_directories(models);
  const fs::path written = folders.root() / "planted.model";
  auto run = test_support::run_program(
      std::string(CORVANE_BIN_DIR) + "/model_writer",
      {"--out", written.string(), "--size", "xsmall", "--planted", kChain}, {},
      // Writing 160 MB under a sanitizer on a loaded machine takes minutes.
      std::chrono::minutes(5));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string hash = run.out.substr(0, 8);
  fs::rename(written, models / (hash + ".corvanemodel"));

  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/example_settings.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string settings = text.str();
  settings.replace(settings.find("89ce67cd"), 8, hash);
  const fs::path path = folders.root() / "settings.json";
  std::ofstream(path) << settings;
  return path;
}

// The port of the program's line; 0 (no server) when it printed none.
std::uint16_t port_of(Program& program) {
  const std::string port_line = program.read_stdout_line();
  EXPECT_THAT(port_line, HasSubstr("\"port\"")) << program.err();
  if (port_line.find(':') == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(port_line.substr(port_line.find(':') + 1)));
}

json::Value fire_hello(LineClient& client) {
  return ask(client, "FireQuery",
             R"({"path": "src/hello.py", "prefix": "def hello", "prefix_includes_beginning": )"
             R"(true, "public": true, "cached_only": false})");
}

TEST(CompletionRoadProgram, FireQueryThenFindCompletionsGivesThePlantedCompletion) {
  ProgramFolders folders;
  const fs::path settings = plant_model(folders);
  Program program({"--settings-version", "1", "--settings", settings.string()},
                  folders.environment());
  LineClient client(port_of(program));
  auto fired = fire_hello(client);
  EXPECT_EQ(fired["status"], "Success");
  EXPECT_TRUE(fired["body"].is_null());

  // The engine loads, tunes and searches meanwhile; each answer comes at once
  // from whatever tree it has sent so far.
  json::Value found;
  const auto deadline = testing::Clock::now() + 120s;
  bool planted = false;
  while (!planted && testing::Clock::now() < deadline) {
    found = ask(client, "FindCompletions", find_body("def hello"));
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
  auto typed = ask(client, "FindCompletions", find_body("def hello_"));
  ASSERT_EQ(typed["status"], "Success");
  EXPECT_EQ(typed["body"]["old_prefix"], "_");
  ASSERT_FALSE(typed["body"]["completions"].empty()) << typed.dump();
  EXPECT_EQ(typed["body"]["completions"][0]["text"], "_world():");

  auto logs = ask(client, "GetLogs", "null");
  EXPECT_EQ(logs["status"], "Success");
  EXPECT_FALSE(logs["body"]["log"].empty());
}

// The lines so far of the log files named after `log_file` (the logger
// writes engine_rCURRENT.log for engine.log) that hold `text`.
std::vector<std::string> log_lines_with(const fs::path& log_file, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(log_file.parent_path())) {
    if (!entry.path().filename().string().starts_with(log_file.stem().string())) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
  }
  return found;
}

TEST(CompletionRoadProgram, AnAlphaUserSendsTheErrorEventOfACacheCutThatFailed) {
  ProgramFolders folders;
  const fs::path settings = plant_model(folders);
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
  LineClient client(port_of(program));
  EXPECT_EQ(fire_hello(client)["status"], "Success");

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

#pragma once
// The built program with a planted model: a model file written by
// model_writer into the models folder and a settings file that names it,
// and requests to the running program over TCP.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json/document.h"
#include "base/test_support/run.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints::testing {

// The text that the planted model continues token by token.
inline constexpr const char* kPlantedChain = "def hello_world():\n    return 42\n";

// Sends one request line and parses the reply line.
inline json::Value ask(local::testing::LineClient& client, const std::string& kind,
                       const std::string& body) {
  client.send(R"({"version":1,"kind":")" + kind + R"(","body":)" + body + "}\n");
  auto line = client.read_line();
  EXPECT_TRUE(line);
  auto document = json::parse_document(line.value_or("null"));
  EXPECT_TRUE(document) << line.value_or("");
  return document ? document->root() : json::Value();
}

// Request bodies for the file src/hello.py, its prefix from the beginning.
inline std::string fire_query_body(const std::string& prefix) {
  return R"({"path": "src/hello.py", "prefix": ")" + prefix +
         R"(", "prefix_includes_beginning": true, "public": true, "cached_only": false})";
}
inline std::string find_completions_body(const std::string& prefix) {
  return R"({"path": "src/hello.py", "prefix": ")" + prefix +
         R"(", "suffix": "", "prefix_includes_beginning": true})";
}

// The port that the program printed on its first line.
inline std::uint16_t port_of(Program& program) {
  const std::string line = program.read_stdout_line();
  EXPECT_NE(line.find("\"port\""), std::string::npos) << line << program.err();
  const auto colon = line.find(':');
  return colon == std::string::npos ? 0
                                    : static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

// The example settings request with the planted model's hash in place of
// the example's.
inline std::string planted_settings(const std::string& hash) {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/example_settings.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string settings = text.str();
  settings.replace(settings.find("89ce67cd"), 8, hash);
  return settings;
}

// Where plant_model writes the settings file.
inline fs::path settings_file(const ProgramFolders& folders) {
  return folders.root() / "settings.json";
}

// Writes a planted XSmall model into the models folder and a settings file
// that names it; gives the model's hash.
inline std::string plant_model(const ProgramFolders& folders) {
  const fs::path models = folders.data_folder() / "models";
  fs::create_directories(models);
  const fs::path written = folders.root() / "planted.model";
  auto run = test_support::run_program(
      std::string(CORVANE_BIN_DIR) + "/model_writer",
      {"--out", written.string(), "--size", "xsmall", "--planted", kPlantedChain}, {},
      // Writing 160 MB under a sanitizer on a loaded machine takes minutes.
      std::chrono::minutes(5));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string hash = run.out.substr(0, 8);
  fs::rename(written, models / (hash + ".corvanemodel"));
  std::ofstream(settings_file(folders)) << planted_settings(hash);
  return hash;
}

}  // namespace orvel_endpoints::testing

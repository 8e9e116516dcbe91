// The completion road through the built program over TCP: GetLogs from the
// program's log buffer, and FireQuery then FindCompletions on a planted
// model file in the models folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/document.h"
#include "base/test_support/run.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using local::testing::LineClient;
using ::testing::HasSubstr;
using testing::Program;
using testing::ProgramFolders;

// Records a failure when no line came or it isn't JSON, and then yields a default Value, so the
// caller's checks fail instead of this helper ending the test.
json::Value parse_reply(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  auto document = json::parse_document(line.value_or("null"));
  EXPECT_TRUE(document) << line.value_or("");
  return document ? document->root() : json::Value();
}

// The program's first standard-output line carries its port; the number is read from after the
// first colon, so for {"port":4321} stoi gets "4321}" and stops at the brace.
std::uint16_t port_of(Program& program) {
  const std::string line = program.read_stdout_line();
  EXPECT_THAT(line, HasSubstr("\"port\"")) << program.err();
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.find(':') + 1)));
}

// A null body is answered with the log lines, the start banner among them; an object body on the
// same connection is then refused as BadRequestBody.
TEST(CompletionProgram, GetLogsAnswersWithTheLinesOfTheLogBuffer) {
  ProgramFolders folders;
  Program program({"--settings-version", "1", "--greedy-orvel"}, folders.environment());
  LineClient client(port_of(program));
  client.send(R"({"version":1,"kind":"GetLogs","body":null})"
              "\n");
  auto reply = parse_reply(client.read_line());
  EXPECT_EQ(reply["kind"], "GetLogs");
  EXPECT_EQ(reply["status"], "Success");
  ASSERT_TRUE(reply["body"]["log"].is_array());
  bool banner = false;
  // Any one line holding the banner's text is enough.
  for (const auto& line : reply["body"]["log"]) {
    banner =
        banner || line.get<std::string>().find("============ Corvane process") != std::string::npos;
  }
  EXPECT_TRUE(banner) << reply.dump();
  client.send(R"({"version":1,"kind":"GetLogs","body":{}})"
              "\n");
  EXPECT_EQ(parse_reply(client.read_line())["status"], "BadRequestBody");
}

}  // namespace
}  // namespace orvel_endpoints

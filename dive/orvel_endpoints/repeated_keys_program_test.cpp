// A key given twice in a request line, on the built program over TCP: refused
// where the envelope or the record that reads it says so, and nowhere else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints {
namespace {

using local::testing::LineClient;
using testing::Program;
using testing::ProgramFolders;

// The engine settings, with `run_first` put first into "run" and `extra`
// as the first member of the body.
std::string settings_body(const std::string& run_first, const std::string& extra = "") {
  return "{" + extra + R"("cpu_model": {"enable_power_saving_mode": false},
    "download": {"meta_data_base_url": "https://x.test", "model": {"modelId": "m",
      "uploadTime": "2021-05-25T15:38:00.000Z", "crc32OverFileWithoutHeaders": "0badf00d",
      "modelSize": "Small", "isProductionReady": true, "isManuallySelectable": false}},
    "tune": {"enable_power_saving_mode": false},
    "run": {)" +
         run_first +
         R"("is_enabled": false, "omit_prefix_suggestions": false, "line_suggestions": false}})";
}

std::string reply(const std::string& kind, const std::string& status, const std::string& body) {
  return R"({"version":1,"kind":")" + kind + R"(","status":")" + status + R"(","body":)" + body +
         "}\n";
}

TEST(RepeatedKeysProgram, OnlyTheEnvelopeAndTheRecordsThatReadAKeyRefuseItTwice) {
  ProgramFolders folders;
  Program program({"--settings-version", "1", "--greedy-orvel"}, folders.environment());
  const std::string port_line = program.read_stdout_line();
  ASSERT_THAT(port_line, ::testing::HasSubstr("\"port\"")) << program.err();
  LineClient client(
      static_cast<std::uint16_t>(std::stoi(port_line.substr(port_line.find(':') + 1))));

  const std::string enabled = R"({"enabled":true,"message":null})";
  const std::string bad_request =
      R"({"version":0,"kind":"Unknown","status":"BadRequest","body":{"message":"Failed to parse json request"}})"
      "\n";
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      // Skipped members hold anything.
      {R"({"x":{"a":1,"a":[{"b":1,"b":2}]},"x":0,"version":1,"kind":"IsEnabled","body":{}})",
       reply("IsEnabled", "Success", enabled)},
      {R"({"version":1,"kind":"IsEnabled","body":{"other":{"c":1,"c":2},"other":3}})",
       reply("IsEnabled", "Success", enabled)},
      {R"({"version":1,"kind":"LocalSettings","body":)" +
           settings_body(R"("later":{"d":1,"d":2},"later":1,)", R"("x":1,"x":2,)") + "}",
       reply("LocalSettings", "Success", "null")},
      // The envelope's own members.
      {R"({"version":1,"version":1,"kind":"IsEnabled","body":{}})", bad_request},
      {R"({"version":1,"kind":"IsEnabled","kind":"IsEnabled","body":{}})", bad_request},
      {R"({"version":1,"kind":"IsEnabled","body":{},"body":{}})", bad_request},
      // A field of the body's record, at the top and in a part.
      {R"({"version":1,"kind":"IsEnabled","body":{"full_filename":"a","full_filename":"a"}})",
       reply("IsEnabled", "BadRequestBody", "null")},
      {R"({"version":1,"kind":"LocalSettings","body":)" +
           settings_body("", R"("run":{"is_enabled":false,"omit_prefix_suggestions":false,)"
                             R"("line_suggestions":false},)") +
           "}",
       reply("LocalSettings", "BadRequestBody", "null")},
      {R"({"version":1,"kind":"LocalSettings","body":)" + settings_body(R"("is_enabled":false,)") +
           "}",
       reply("LocalSettings", "BadRequestBody", "null")},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    std::erase(line, '\n');
    EXPECT_EQ(client.ask(line), c.reply) << line;
  }
}

}  // namespace
}  // namespace orvel_endpoints

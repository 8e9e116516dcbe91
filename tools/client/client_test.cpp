/*
 * Runs the built corvane-local-client as a separate process against a test server of the local
 * endpoint, checking its standard output, error text and exit codes. Each run feeds arguments and
 * optional standard input, and gets back the exit code and both output streams.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support/ports.h"
#include "base/test_support/run.h"
#include "dive/orvel_endpoints/local/test_support.h"

namespace {

using Outcome = test_support::RunResult;

// Runs the client with `args`, feeding `input` on standard input.
Outcome run_client(const std::vector<std::string>& args, const std::string& input = "") {
  return test_support::run_program(std::string(CORVANE_BIN_DIR) + "/corvane-local-client", args,
                                   input);
}

// The test server's IsEnabled reply, ending in the line feed the client prints.
const std::string kEnabled =
    R"({"version":1,"kind":"IsEnabled","status":"Success","body":{"enabled":true,"message":null}})"
    "\n";

TEST(LocalClient, SendsOneLineAndPrintsTheReply) {
  orvel_endpoints::local::testing::TestServer server;
  const std::string port = std::to_string(server.port());
  const std::string request = R"({"version":1,"kind":"IsEnabled","body":{}})";

  Outcome given = run_client({port, request});
  EXPECT_EQ(given.exit_code, 0) << given.err;
  EXPECT_EQ(given.out, kEnabled);

  // Only the first input line is sent, so the second line never changes the reply.
  Outcome piped = run_client({port}, request + "\nignored second line\n");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, kEnabled);

  // Without the line feed the server answers when the client ends its side.
  Outcome bare = run_client({"--no-newline", port, request});
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(bare.out, kEnabled);

  // Malformed JSON still gets a reply line, so the client exits 0 and the failure shows only in
  // the reply body.
  Outcome garbage = run_client({port, "{"});
  EXPECT_EQ(garbage.exit_code, 0);
  EXPECT_EQ(
      garbage.out,
      R"({"version":0,"kind":"Unknown","status":"BadRequest","body":{"message":"Failed to parse json request"}})"
      "\n");
  // Every run closes its connection, so the server's count must drop back to zero.
  EXPECT_TRUE(
      orvel_endpoints::local::testing::wait_until([&] { return server.connections() == 0; }));
}

TEST(LocalClient, ReportsFailuresWithItsExitCode) {
  // Held bound and not listening: refused, and no other process's server can
  // be there meanwhile.
  test_support::RefusingPort unused;
  Outcome refused = run_client({std::to_string(unused.port()), "{}"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << refused.err;

  // "port" is not a number, so this is a usage error with code 2, while a connection failure gives
  // 1.
  Outcome no_port = run_client({"port"});
  EXPECT_EQ(no_port.exit_code, 2);
  EXPECT_NE(no_port.err.find("usage:"), std::string::npos);
}

}  // namespace

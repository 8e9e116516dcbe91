#include "dive/orvel_endpoints/local/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support/captured_log.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/ports.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_endpoints/local/bridge.h"
#include "dive/orvel_endpoints/local/test_support.h"

namespace orvel_endpoints::local {
namespace {

using test_support::CapturedLog;
using testing::LineClient;
using testing::TestServer;
using testing::wait_until;

const std::string kBadRequest =
    R"({"version":0,"kind":"Unknown","status":"BadRequest","body":{"message":"Failed to parse json request"}})"
    "\n";

std::string enabled(const std::string& version) {
  return R"({"version":)" + version +
         R"(,"kind":"IsEnabled","status":"Success","body":{"enabled":true,"message":null}})"
         "\n";
}

std::string bad_body(const std::string& version) {
  return R"({"version":)" + version +
         R"(,"kind":"IsEnabled","status":"BadRequestBody","body":null})"
         "\n";
}

std::string no_route(const std::string& version, const std::string& kind) {
  return R"({"version":)" + version + R"(,"kind":")" + kind +
         R"(","status":"NoRoute","body":{"message":"No route found for )" + kind + "\"}}\n";
}

std::string envelope(const std::string& body) {
  return R"({"version":1,"kind":"IsEnabled","body":)" + body + "}";
}

TEST(LocalServer, AnswersEveryKindOfLineWithTheExactReply) {
  CapturedLog log;
  TestServer server;
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      // Valid requests in every form.
      {R"({"version":1,"kind":"IsEnabled","body":{"full_filename":"/src/main.py"}})", enabled("1")},
      {R"({"body":{},"kind":"IsEnabled","version":2})", enabled("2")},
      {R"([3,"IsEnabled",{"full_filename":null}])", enabled("3")},
      {R"({"version":4,"kind":{"IsEnabled":null},"body":[null],"x":{"y":[1,{"z":null}]}})",
       enabled("4")},
      {R"({"version":4294967295,"kind":"IsEnabled","body":["a.py"]})", enabled("4294967295")},
      {" \t" + envelope(R"({"full_filename":"tab\there \u00e9\ud83d\ude00"})") + " \t ",
       enabled("1")},
      // Version 0 is refused by the route before its body is looked at.
      {R"({"version":0,"kind":"IsEnabled","body":{}})",
       R"({"version":0,"kind":"IsEnabled","status":"UnknownVersion","body":{"message":"No version 0 for route `IsEnabled`"}})"
       "\n"},
      {R"({"version":0,"kind":"IsEnabled","body":7})",
       R"({"version":0,"kind":"IsEnabled","status":"UnknownVersion","body":{"message":"No version 0 for route `IsEnabled`"}})"
       "\n"},
      // Kinds without a route, whatever the version.
      {R"({"version":1,"kind":"CloudSettings","body":null})", no_route("1", "CloudSettings")},
      {R"({"version":9,"kind":"StartLocal","body":{}})", no_route("9", "StartLocal")},
      {R"({"version":0,"kind":"Unknown","body":[]})", no_route("0", "Unknown")},
      // Bodies that are not an IsEnabled.
      {envelope(R"({"full_filename":3})"), bad_body("1")},
      {envelope(R"("a.py")"), bad_body("1")},
      {envelope("[]"), bad_body("1")},
      {envelope("[null,null]"), bad_body("1")},
      {envelope("null"), bad_body("1")},
      {envelope(R"({"full_filename":"a","full_filename":"b"})"), bad_body("1")},
      // Lines that are not a request.
      {"", kBadRequest},
      {" \t ", kBadRequest},
      {R"({"version":1,"kind":"IsEnabled"})", kBadRequest},
      {R"({"version":4294967296,"kind":"IsEnabled","body":{}})", kBadRequest},
      {R"({"version":-1,"kind":"IsEnabled","body":{}})", kBadRequest},
      {R"({"version":1.0,"kind":"IsEnabled","body":{}})", kBadRequest},
      {R"({"version":"1","kind":"IsEnabled","body":{}})", kBadRequest},
      {R"({"version":1,"kind":"isenabled","body":{}})", kBadRequest},
      {R"({"version":1,"kind":"Nope","body":{}})", kBadRequest},
      {R"({"version":1,"kind":3,"body":{}})", kBadRequest},
      {R"({"version":1,"kind":{"IsEnabled":1},"body":{}})", kBadRequest},
      {R"([1,"IsEnabled"])", kBadRequest},
      {R"([1,"IsEnabled",{},4])", kBadRequest},
      {R"({"version":1,"version":1,"kind":"IsEnabled","body":{}})", kBadRequest},
      {envelope("{}") + " " + envelope("{}"), kBadRequest},
      {envelope("{}") + "x", kBadRequest},
      {R"({"version":1,)", kBadRequest},
      {"not json", kBadRequest},
      {envelope("{\"full_filename\":\"a\tb\"}"), kBadRequest},
      {envelope(std::string("{\"full_filename\":\"a\x01") + "b\"}"), kBadRequest},
      {envelope(R"({"full_filename":"a\u0001b"})"), enabled("1")},
      // Nesting: the envelope is level 1, so 126 levels of body make 127.
      {envelope(R"({"full_filename":null,"deep":)" + std::string(125, '[') + std::string(125, ']') +
                "}"),
       enabled("1")},
      {envelope(R"({"full_filename":null,"deep":)" + std::string(126, '[') + std::string(126, ']') +
                "}"),
       kBadRequest},
  };
  LineClient client(server.port());
  for (const auto& c : cases) EXPECT_EQ(client.ask(c.line), c.reply) << c.line;
  // One keep-alive per line, empty and unparsable ones included.
  EXPECT_EQ(server.keep_alives(), static_cast<int>(cases.size()));

  // A line that does not parse is logged with the reader's position.
  auto logged = log.containing("Error(\"missing field `body`\", line: 1, column: 32)");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::Error);
  EXPECT_EQ(logged[0].target, "request_chaining::routing");
  // A route's failure is logged in the error's debug form.
  EXPECT_FALSE(log.containing("RoutingError { status: BadRequestBody, body: null }").empty());
  EXPECT_FALSE(log.containing("invalid type: integer `3`, expected a string").empty());
}

TEST(LocalServer, FramesLinesByLineFeed) {
  TestServer server;
  const std::string request = envelope("{}");
  {
    LineClient client(server.port());
    client.send(request + "\r\n");
    EXPECT_EQ(client.read_line(), enabled("1"));
    client.send(request + "\r\r\n");  // one carriage return stays, as blank space
    EXPECT_EQ(client.read_line(), enabled("1"));
    client.send(request + "\n" +
                R"([7,"IsEnabled",{}])"
                "\n\n");  // three lines in one packet
    EXPECT_EQ(client.read_line(), enabled("1"));
    EXPECT_EQ(client.read_line(), enabled("7"));
    EXPECT_EQ(client.read_line(), kBadRequest);
    // The last line may lack its line feed.
    client.send(R"([8,"IsEnabled",{}])");
    platform::shutdown_send(client.socket());
    EXPECT_EQ(client.read_line(), enabled("8"));
    EXPECT_TRUE(client.ended());
  }
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
}

TEST(LocalServer, ALineThatIsNotUtf8EndsTheConnectionWithoutAReply) {
  CapturedLog log;
  TestServer server;
  LineClient client(server.port());
  EXPECT_EQ(client.ask(envelope("{}")), enabled("1"));
  client.send(envelope(std::string("{\"full_filename\":\"\xff\"}")) + "\n");
  EXPECT_TRUE(client.ended());
  auto warned = log.containing("Error reading from socket");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  EXPECT_EQ(warned[0].message,
            "Error reading from socket InvalidData(\"stream did not contain valid UTF-8\")");
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
}

TEST(LocalServer, RefusesAnOverlongLineAndClosesTheConnection) {
  CapturedLog log;
  TestServer server({}, [](ServerSetup& setup) { setup.max_line_bytes = 1000; });
  const std::string request = envelope("{}");
  const std::string at_limit = request + std::string(1000 - request.size(), ' ');
  LineClient client(server.port());
  EXPECT_EQ(client.ask(at_limit), enabled("1"));
  client.send(at_limit + " ");  // 1001 bytes, no line feed yet
  EXPECT_EQ(client.read_line(), kBadRequest);
  EXPECT_TRUE(client.ended());
  EXPECT_EQ(log.containing("is longer than 1000 bytes; closing the connection").size(), 1u);
  EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
}

TEST(LocalServer, TheDefaultLineLimitIs16MiB) {
  TestServer server;
  LineClient client(server.port());
  // Exactly the limit is still a line (blank space around the request)...
  const std::string request = envelope("{}");
  const std::size_t limit = 16u << 20;
  std::string line = request + std::string(limit - request.size(), ' ');
  EXPECT_EQ(client.ask(line), enabled("1"));
  // ...one byte more is refused.
  line.push_back(' ');
  client.send(line);
  EXPECT_EQ(client.read_line(), kBadRequest);
  EXPECT_TRUE(client.ended());
}

TEST(StartLocalServer, ListensOnLoopbackOnlyInTheProgramsPortRange) {
  CapturedLog log;
  // The watchdog client comes first; here it only makes its folder.
  test_support::TempDir config("server_config");
  test_support::EnvScope env;
  env.set("CORVANE_DISABLE_WD", "true");
  // Leaked: the server's threads keep it.
  const auto* fs = new mock_fs::FileSystemWithOverrides(std::nullopt, config.path());
  const std::uint64_t opened_before = local_connection_count().opened();
  auto started = start_local_server(StartRequest{}, *fs);
  ASSERT_TRUE(started) << started.error().debug();
  EXPECT_GE(*started, 49152);
  EXPECT_LE(*started, 50151);
  // The range that the test kit keeps the tests' own servers out of.
  EXPECT_EQ(ServerSetup{}.first_port, test_support::kEngineFirstPort);
  EXPECT_EQ(ServerSetup{}.port_candidates, test_support::kEnginePortCount);

  // The listener is bound to 127.0.0.1 alone, not to every loopback address.
  auto elsewhere = platform::connect_ipv4({"127.0.0.2", *started});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().code, ECONNREFUSED);

  // This port is in the range where the engines of other tests come and go,
  // so another process may reach it with a connection meant for one of them.
  // The acceptor counts each connection, then logs its peer: the others'
  // connections are told apart from ours by their peers.
  const std::string accepted = "Got new local client connection ";
  std::string ours;
  const auto others = [&] {
    const std::uint64_t counted = local_connection_count().opened() - opened_before;
    EXPECT_TRUE(wait_until([&] { return log.containing(accepted).size() >= counted; }));
    std::uint64_t n = 0;
    for (const auto& record : log.containing(accepted)) n += record.message != accepted + ours;
    return n;
  };
  {
    LineClient client(*started);
    ours = platform::local_endpoint(client.socket())->to_string();
    EXPECT_EQ(client.ask(envelope(R"({"full_filename":"x.rs"})")), enabled("1"));
    // Ours is counted in the process-wide count, which the idle rule reads.
    const std::uint64_t open = local_connection_count().open();
    EXPECT_GE(open, 1u);
    EXPECT_LE(open, 1 + others());
    EXPECT_EQ(log.containing(accepted + ours).size(), 1u);
    // The program's table has no completion route yet.
    EXPECT_EQ(client.ask(R"({"version":1,"kind":"CloudSettings","body":{}})"),
              no_route("1", "CloudSettings"));
  }
  // Closed, ours is no longer counted.
  EXPECT_TRUE(wait_until([&] { return local_connection_count().open() <= others(); }));
  EXPECT_NE(local_route_table().find(request_chaining::RequestKind::IsEnabled), nullptr);
  EXPECT_EQ(local_route_table().find(request_chaining::RequestKind::StartLocal), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(config / "monitoring"));
}

}  // namespace
}  // namespace orvel_endpoints::local

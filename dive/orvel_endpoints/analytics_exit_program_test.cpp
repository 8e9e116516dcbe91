// The program's exit when the analytics endpoint answers and then never
// finishes its reply: the proxy variables send the built-in analytics host to
// a local server that trickles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/test_support/hang_guard.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/raw_server.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"
#include "dive/orvel_endpoints/startup.h"

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using test_support::RawConnection;
using test_support::RawServer;
using test_support::write_file;
using testing::Program;
using testing::ProgramFolders;

TEST(AnalyticsExitProgram, AnEndpointThatTricklesHoldsTheExitOneDeadlineAtMost) {
  const std::string host = testing::host_of(kNotificationBaseAddress);
  test_support::Certificate root = test_support::make_root_ca("Analytics Exit Test Root");
  test_support::Certificate certificate = test_support::make_server_certificate(
      root, {.common_name = host, .dns_names = {host}, .ip_addresses = {}});
  std::atomic<int> events{0};
  // Events get a status at once and then a body that never ends; anything
  // else is not found.
  RawServer endpoint(
      [&](RawConnection& c) {
        auto head = c.read_request_head();
        if (!head) return;
        if (!head->starts_with("POST /notify/v1 ")) {
          c.send(test_support::http_head(0, "", "HTTP/1.1 404 Not Found"));
          return;
        }
        ++events;
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return;
        while (c.pause(2s) && c.send("x")) {
        }
      },
      certificate, RawServer::AsHttpsProxy{});

  ProgramFolders folders;
  const auto roots = folders.root() / "roots.pem";
  test_support::write_pem_file(roots, {root});
  const auto settings = folders.root() / "settings.json";
  write_file(settings, testing::small_model_settings("2468ace0"));
  auto env = folders.environment();
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) env[name] = endpoint.url("");
  Program program({"--settings-version", "1", "--settings", settings.string(), "--tls_config",
                   "ca_certs=" + roots.string(), "--log_to_stderr", "--log-level", "warn"},
                  env);
  const std::string line = program.read_stdout_line();
  std::smatch port;
  ASSERT_TRUE(std::regex_match(line, port, std::regex(R"(^\{"port":(\d+)\}\n$)"))) << line;
  // An open connection keeps the program from ending on its own when idle.
  local::testing::LineClient editor(static_cast<std::uint16_t>(std::stoi(port[1])));
  // The start-up's own events; the first one's reply is trickling by now.
  const auto asked_by = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (events.load() == 0 && std::chrono::steady_clock::now() < asked_by) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(events.load(), 0) << "no analytics event came: " << program.err();
  EXPECT_THAT(endpoint.connect_targets(), ::testing::Contains(host + ":443"));

  std::filesystem::create_directories(folders.data_folder());
  write_file(folders.data_folder() / "exit_signal", "");
  // One analytics deadline (30 s) and a generous margin; without the
  // deadline the exit never comes.
  EXPECT_EQ(program.wait_exit(90s), 101) << program.err();
}

}  // namespace
}  // namespace orvel_endpoints

// The program asks the models service that CORVANE_OVERRIDE_BASE_URL names
// for a model's download information.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "base/test_support/net/raw_server.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using test_support::write_file;
using testing::Program;
using testing::ProgramFolders;

constexpr const char* kHash = "5eedf00d";

// Starts the program with `service` as its models service (trusted through
// the root of `pki`) and asks it to download the model; none when it printed
// no port line. `log_args` say where its log goes.
std::unique_ptr<Program> start_download(const ProgramFolders& folders,
                                        const test_support::TestPki& pki,
                                        test_support::LocalServer& service,
                                        const std::vector<std::string>& log_args) {
  const auto roots = folders.root() / "roots.pem";
  test_support::write_pem_file(roots, {pki.root});
  const auto settings = folders.root() / "settings.json";
  write_file(settings, testing::small_model_settings(kHash));
  auto env = folders.environment();
  env["CORVANE_OVERRIDE_BASE_URL"] = service.url("");
  // The loopback service only; everything else still meets the dead proxy.
  env["no_proxy"] = "127.0.0.1";
  std::vector<std::string> args = {"--settings-version", "1",
                                   "--settings",         settings.string(),
                                   "--tls_config",       "ca_certs=" + roots.string()};
  args.insert(args.end(), log_args.begin(), log_args.end());
  auto program = std::make_unique<Program>(args, env);
  std::smatch m;
  const std::string line = program->read_stdout_line();
  static const std::regex pattern(R"(^\{"port":(\d+)\}\n$)");
  EXPECT_TRUE(std::regex_match(line, m, pattern)) << line;
  if (m.empty()) return nullptr;
  // The download route starts the download thread, which goes for the model.
  local::testing::LineClient client(static_cast<std::uint16_t>(std::stoi(m[1])));
  client.ask(R"({"version":1,"kind":"DownloadLocalModel","body":null})");
  return program;
}

TEST(ModelsServiceProgram, TheDownloadAsksTheOverriddenModelsService) {
  ProgramFolders folders;
  test_support::TestPki pki;
  test_support::LocalServer service(pki.server);
  service.get("/api/models-unified", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data": []})", "application/json");
  });
  service.get("/api/models-unified/.*/download-information",
              [&](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"modelFileDownloadUrl":")" + service.url("/files/m") +
                                    R"(","encryptionAlgorithm":"aes-256-cbc",)"
                                    R"("encryptionDetails":{"keyBase64":"","ivBase64":""}})",
                                "application/json");
              });
  service.get("/files/.*",
              [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  service.start();
  auto program = start_download(folders, pki, service, {"--log_to_stderr", "--log-level", "debug"});
  ASSERT_TRUE(program);

  const std::string wanted =
      std::string("/api/models-unified/model-") + kHash + "/download-information";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<test_support::SeenRequest> asked;
  while (!asked && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : service.requests()) {
      if (r.path == wanted) asked = r;
    }
    if (!asked) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(asked) << "the program never asked the models service: " << program->err();
  // Nobody is signed in: no bearer token.
  EXPECT_FALSE(asked->headers.contains("Authorization"));
}

// The models service redirects the download information from https to http
// with a huge address: the refusal reaches the log with the address cut.
TEST(ModelsServiceProgram, ARefusedRedirectsAddressEntersTheLogCut) {
  ProgramFolders folders;
  test_support::TestPki pki;
  const std::string far = "http://127.0.0.1:9/" + std::string(90000, 'a');
  test_support::LocalServer service(pki.server);
  service.get("/api/models-unified", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data": []})", "application/json");
  });
  service.get("/api/models-unified/.*/download-information",
              [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(far); });
  service.start();
  const auto log_file = folders.root() / "engine.log";
  auto program =
      start_download(folders, pki, service, {"-l", log_file.string(), "--log-level", "info"});
  ASSERT_TRUE(program);

  const std::string refused = "refused to follow a redirect from https to http (";
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    lines = testing::log_lines_with(log_file, refused);
  }
  ASSERT_FALSE(lines.empty()) << "no refusal in the log";
  const std::string cut =
      refused + far.substr(0, 256) + "... (" + std::to_string(far.size()) + " bytes))";
  for (const auto& logged : lines) {
    EXPECT_THAT(logged, ::testing::EndsWith(cut));
    EXPECT_LT(logged.size(), 1000u);
  }
}

// An override that is no URL (the empty text included) sends nothing to any
// models service, the production one least of all: the built-in table
// answers, and the program goes on.
TEST(ModelsServiceProgram, AnOverrideThatIsNoUrlMeansNoWebCall) {
  for (const char* override_value : {"", "not a url"}) {
    SCOPED_TRACE(override_value);
    ProgramFolders folders;
    // Every request of the program goes to this proxy, which refuses it.
    std::mutex mutex;
    std::vector<std::string> heads;
    test_support::RawServer proxy([&](test_support::RawConnection& connection) {
      auto head = connection.read_request_head();
      if (!head) return;
      {
        std::lock_guard lock(mutex);
        heads.push_back(*head);
      }
      connection.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    });
    const auto settings = folders.root() / "settings.json";
    write_file(settings, testing::small_model_settings(kHash));
    const auto log_file = folders.root() / "log.txt";
    auto env = folders.environment();
    env["CORVANE_OVERRIDE_BASE_URL"] = override_value;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      env[name] = proxy.url("");
    }
    Program program({"--settings-version", "1", "--settings", settings.string(), "--log-file-path",
                     log_file.string(), "--log-level", "debug"},
                    env);
    std::smatch m;
    const std::string line = program.read_stdout_line();
    static const std::regex pattern(R"(^\{"port":(\d+)\}\n$)");
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line << program.err();
    local::testing::LineClient client(static_cast<std::uint16_t>(std::stoi(m[1])));
    client.ask(R"({"version":1,"kind":"DownloadLocalModel","body":null})");

    // Generous: only a fault waits this long.
    // The log writer's current file beside the path given.
    const auto current_log = folders.root() / "log_rCURRENT.txt";
    const std::string answered_locally =
        "Failed to get download information from API. Error: no web API base address";
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (log.find(answered_locally) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      std::error_code ec;
      if (std::filesystem::exists(current_log, ec)) log = test_support::read_file(current_log);
    }
    ASSERT_NE(log.find(answered_locally), std::string::npos) << log;
    EXPECT_NE(log.find("is no URL; the models API makes no web call"), std::string::npos);
    EXPECT_TRUE(program.running());
    std::lock_guard lock(mutex);
    for (const std::string& head : heads) {
      EXPECT_EQ(head.find("api.corvane.com"), std::string::npos) << head;
    }
  }
}

}  // namespace
}  // namespace orvel_endpoints

// The program asks the models service that CORVANE_OVERRIDE_BASE_URL names
// for a model's download information.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/json/reader.h"
#include "base/test_support/fifo.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "base/test_support/net/raw_server.h"
#include "base/test_support/temp_dir.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Program;
using testing::ProgramFolders;

constexpr const char* kHash = "5eedf00d";

// A started program and the editor's connection to it, open for the whole
// test: without one the program ends on its own 10 s after the last closed,
// and a later connection to its port could reach whoever listens there next.
struct Started {
  std::unique_ptr<Program> program;
  std::unique_ptr<local::testing::LineClient> editor;
  explicit operator bool() const { return program != nullptr; }
};

// Starts the program with `service` as its models service (trusted through
// the root of `pki`) and asks it to download the model; none when it printed
// no port line. `log_args` say where its log goes. The roots go in a file
// written here, or through `roots_given` (a FIFO that a thread writes them into).
Started start_download(const ProgramFolders& folders, const test_support::TestPki& pki,
                       test_support::LocalServer& service, const std::vector<std::string>& log_args,
                       const std::optional<std::filesystem::path>& roots_given = std::nullopt) {
  const auto roots = roots_given.value_or(folders.root() / "roots.pem");
  if (!roots_given) test_support::write_pem_file(roots, {pki.root});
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
  if (m.empty()) return {};
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  // The download route starts the download thread, which goes for the model.
  auto editor = std::make_unique<local::testing::LineClient>(port);
  editor->ask(R"({"version":1,"kind":"DownloadLocalModel","body":null})");
  return {std::move(program), std::move(editor)};
}

// The download information of a model file at `url`.
std::string download_information(const std::string& url) {
  return R"({"modelFileDownloadUrl":")" + url +
         R"(","encryptionAlgorithm":"aes-256-cbc",)"
         R"("encryptionDetails":{"keyBase64":"","ivBase64":""}})";
}

// One reply of the running program, as a document.
json::Value ask_program(Started& started, const std::string& kind) {
  const std::string line =
      started.editor->ask(R"({"version":1,"kind":")" + kind + R"(","body":null})");
  auto document = json::parse_document(line);
  EXPECT_TRUE(document) << line.substr(0, 1000);
  return document ? document->root() : json::Value();
}

// However the user gives the roots and takes the log, a pipe for either
// (--tls_config ca_certs=<(cat roots.pem), a reader at the log file), the
// program trusts the service and asks it, and the piped log gets the lines.
TEST(ModelsServiceProgram, TheDownloadAsksTheOverriddenModelsService) {
  struct Case {
    const char* name;
    bool roots_through_fifo;
    bool log_through_fifo;
  };
  const Case cases[] = {
      {"roots in a file, the log on standard error", false, false},
      {"roots through a FIFO", true, false},
      {"the log into a FIFO with a reader at its active file", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramFolders folders;
    test_support::TestPki pki;
    test_support::LocalServer service(pki.server);
    service.get("/api/models-unified", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data": []})", "application/json");
    });
    service.get("/api/models-unified/.*/download-information", [&](const httplib::Request&,
                                                                   httplib::Response& res) {
      res.set_content(download_information(service.url("/files/m")), "application/json");
    });
    service.get("/files/.*",
                [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    service.start();
    std::optional<test_support::FifoWriter> roots;
    if (c.roots_through_fifo) roots.emplace(folders.root() / "roots-fifo.pem", pki.root.pem());
    std::vector<std::string> log_args = {"--log_to_stderr", "--log-level", "debug"};
    // -l x.log writes x_rCURRENT.log.
    std::optional<test_support::FifoReader> log;
    if (c.log_through_fifo) {
      log.emplace(folders.root() / "x_rCURRENT.log");
      log_args = {"-l", (folders.root() / "x.log").string(), "--log-level", "debug"};
    }
    auto started = start_download(folders, pki, service, log_args,
                                  roots ? std::optional(roots->path()) : std::nullopt);
    if (!started) continue;  // start_download said why
    auto& program = started.program;

    const std::string wanted =
        std::string("/api/models-unified/model-") + kHash + "/download-information";
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
    std::optional<test_support::SeenRequest> asked;
    while (!asked && std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : service.requests()) {
        if (r.path == wanted) asked = r;
      }
      if (!asked) std::this_thread::sleep_for(20ms);
    }
    if (asked) {
      // Nobody is signed in: no bearer token.
      EXPECT_FALSE(asked->headers.contains("Authorization"));
    } else {
      ADD_FAILURE() << "the program never asked the models service: " << program->err();
    }
    if (log) {
      // The banner first; the wait for the second line ends as soon as it comes.
      const bool banner = log->wait_for("INFO [process_setup] [");
      EXPECT_TRUE(banner && log->wait_for("] parsed settings are Some(Settings {"))
          << log->received() << program->err();
      EXPECT_THAT(program->err(), Not(HasSubstr("log file: "))) << program->err();
    }
  }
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
  auto started =
      start_download(folders, pki, service, {"-l", log_file.string(), "--log-level", "info"});
  ASSERT_TRUE(started);

  const std::string refused = "refused to follow a redirect from https to http (";
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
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

// Whether a log line holds `expected` as it is or inside a debug form (an
// error's text quoted once more).
bool holds(const std::string& line, const std::string& expected) {
  const std::string quoted = text::debug_quoted(expected);
  return line.find(expected) != std::string::npos ||
         line.find(quoted.substr(1, quoted.size() - 2)) != std::string::npos;
}

// What a lying models service or file store sends enters every log line and
// every reply as valid UTF-8 and cut: GetLogs and LocalModelDownloadState
// answer after it, and no line that quotes it is long.
TEST(ModelsServiceProgram, AServersBytesEnterLogsAndRepliesValidAndCut) {
  // The first two bytes of a euro sign: a text that ends inside a character.
  const std::string broken = "\xE2\x82";
  const std::string escaped = "\\x{e2}\\x{82}";
  const std::string split = "http://127.0.0.1:1/" + std::string(186, 'x') +
                            "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" + broken;
  const std::string far = "http://127.0.0.1:9/" + std::string(90000, 'a');
  const std::string far_cut = far.substr(0, 256) + "... (90019 bytes)";
  const std::string long_path = "/r/" + std::string(5000, 'b');
  struct Logged {
    std::string marker;    // what picks the lines out of the log
    std::string expected;  // what each of them holds
  };
  struct Case {
    const char* name;
    std::function<void(test_support::LocalServer&)> serve;
    const char* level;
    std::vector<Logged> logged;
    // Part of the pass's last_failure; empty when the pass leaves none.
    std::string failure;
  };
  auto files_at = [](test_support::LocalServer& service) {
    service.get("/api/models-unified/.*/download-information", [&service](const httplib::Request&,
                                                                          httplib::Response& res) {
      res.set_content(download_information(service.url("/files/m")), "application/json");
    });
  };
  const std::vector<Case> cases = {
      {"the file store redirects to http, the address ending inside a character",
       [&](test_support::LocalServer& service) {
         files_at(service);
         service.get("/files/.*", [&](const httplib::Request&, httplib::Response& res) {
           res.set_header("Location", split);
           res.status = 302;
         });
       },
       "info",
       {{"refused to follow a redirect from https to http (",
         split.substr(0, 217) + escaped + ")"}},
       split.substr(0, 217) + escaped + ")"},
      {"the file store's content coding ends inside a character",
       [&](test_support::LocalServer& service) {
         files_at(service);
         service.get("/files/.*", [&](const httplib::Request&, httplib::Response& res) {
           res.set_header("Content-Encoding", std::string(250, 'g') + broken);
           res.set_content("x", "application/octet-stream");
         });
       },
       "info",
       {{"in the content coding", std::string(250, 'g') + escaped + "\"; only the file"}},
       std::string(250, 'g') + escaped + "\"; only the file"},
      {"the models service's content type ends inside a character",
       [&](test_support::LocalServer& service) {
         service.get("/api/models-unified/.*/download-information", [&](const httplib::Request&,
                                                                        httplib::Response& res) {
           res.set_content(download_information(service.url("/files/m")), "text/x" + broken);
         });
       },
       "trace",
       {{"text/x", "\"text/x" + escaped + "\""}},
       ""},
      {"the download information names a huge address",
       [&](test_support::LocalServer& service) {
         service.get("/api/models-unified/.*/download-information",
                     [&](const httplib::Request&, httplib::Response& res) {
                       res.set_content(download_information(far), "application/json");
                     });
       },
       "info",
       {{"Downloading from ", "Downloading from " + far_cut},
        {"error sending request GET ", "error sending request GET " + far_cut + ": "}},
       "error sending request GET " + far_cut + ": "},
      {"the models service redirects to a huge address",
       [&](test_support::LocalServer& service) {
         service.get("/api/models-unified/model-[^/]*/download-information",
                     [&](const httplib::Request&, httplib::Response& res) {
                       res.set_redirect(service.url(long_path));
                     });
         service.get("/r/.*",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
       },
       "trace",
       {{"/r/bbbbbbbb", "\"... ("}},
       ""},
  };
  // Each case in a program of its own; a failed assertion ends its case only.
  auto run = [&](const Case& c) {
    ProgramFolders folders;
    test_support::TestPki pki;
    test_support::LocalServer service(pki.server);
    service.get("/api/models-unified", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data": []})", "application/json");
    });
    c.serve(service);
    service.start();
    const auto log_file = folders.root() / "engine.log";
    auto started =
        start_download(folders, pki, service, {"-l", log_file.string(), "--log-level", c.level});
    ASSERT_TRUE(started);

    // Generous: only a fault waits this long.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
    for (const Logged& logged : c.logged) {
      std::vector<std::string> lines;
      while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        lines = testing::log_lines_with(log_file, logged.marker);
      }
      ASSERT_FALSE(lines.empty()) << "no line with " << logged.marker;
      for (const auto& line : lines) {
        EXPECT_TRUE(holds(line, logged.expected)) << line;
        EXPECT_LT(line.size(), 1500u);
        EXPECT_TRUE(text::is_valid_utf8(line)) << line;
      }
    }
    if (!c.failure.empty()) {
      std::optional<std::string> failure;
      while (!failure && std::chrono::steady_clock::now() < deadline) {
        auto state = ask_program(started, "LocalModelDownloadState");
        ASSERT_EQ(state["status"], "Success") << state.dump().substr(0, 1000);
        const auto& body = state["body"];
        if (body.contains("NotStarted") && body["NotStarted"]["last_failure"].is_string()) {
          failure = body["NotStarted"]["last_failure"].get<std::string>();
        } else {
          std::this_thread::sleep_for(50ms);
        }
      }
      ASSERT_TRUE(failure) << "no last_failure";
      EXPECT_THAT(*failure, HasSubstr(c.failure));
      EXPECT_LT(failure->size(), 1000u);
    }
    auto logs = ask_program(started, "GetLogs");
    ASSERT_EQ(logs["status"], "Success");
    bool quoted = false;
    for (const auto& line : logs["body"]["log"]) {
      const auto& text = line.get_ref<const std::string&>();
      if (text.find(c.logged.front().marker) == std::string::npos) continue;
      quoted = true;
      EXPECT_TRUE(holds(text, c.logged.front().expected)) << text;
      EXPECT_LT(text.size(), 1500u);
    }
    EXPECT_TRUE(quoted) << "GetLogs lacks the line with " << c.logged.front().marker;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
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
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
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

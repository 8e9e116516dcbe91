// The program with a signed-in user: the proxy variables send its built-in
// token-service and analytics hosts to one local server that answers as
// both, as each test wants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/test_support/net/certificates.h"
#include "base/test_support/net/raw_server.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"
#include "dive/orvel_endpoints/startup.h"
#include "shared/auth/credentials.h"
#include "shared/auth/sign_in.h"

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using test_support::RawConnection;
using test_support::RawServer;
using test_support::write_file;
using testing::Clock;
using testing::host_of;
using testing::Program;
using testing::ProgramFolders;
namespace firebase = auth::firebase;

// "Content-Length" of a request head; 0 without one.
std::size_t content_length(const std::string& head) {
  static const std::regex pattern(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))");
  std::smatch m;
  return std::regex_search(head, m, pattern) ? std::stoull(m[1]) : 0;
}

std::string error_reply(const std::string& message) {
  const std::string body =
      R"({"error":{"code":400,"message":")" + message + R"(","status":"INVALID"}})";
  return test_support::http_head(body.size(), "Connection: close\r\n", "HTTP/1.1 400 Bad Request") +
         body;
}

// The local stand-in for the token service and the analytics endpoint, and
// the program that it serves, in folders of its own.
class SignedInProgram {
 public:
  // The token service's answer to its n-th request (counted from 1).
  using TokenReply = std::function<void(RawConnection&, int n)>;
  // The analytics endpoint's answer to one event.
  using EventReply = std::function<void(RawConnection&)>;

  SignedInProgram(TokenReply token, EventReply event)
      : token_(std::move(token)),
        event_(std::move(event)),
        proxy_([this](RawConnection& c) { serve(c); }, certificate_, RawServer::AsHttpsProxy{}) {}

  const ProgramFolders& folders() const { return folders_; }

  // A signed cache file as the program writes it, whose id token stays
  // valid for `valid_for` from now.
  void plant_cached_user(std::chrono::seconds valid_for) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const auto time = firebase::DateTime::from_utc(now);
    const firebase::UserCredentials credentials{
        firebase::IdToken{valid_for.count(), time, "id-planted"}, "stored-refresh",
        firebase::User{"u1", "ada@example.com", "Ada", std::nullopt, true}};
    const std::string salt = firebase::SignInSettings{}.signing_salt;
    std::filesystem::create_directories(folders_.config_folder());
    write_file(folders_.config_folder() / firebase::kUserCacheFileName,
               *firebase::write_user_credentials_cache(
                   {credentials, time, *firebase::user_cache_signature(credentials, time, salt)}));
  }
  void plant_refresh_token() {
    std::filesystem::create_directories(folders_.config_folder());
    write_file(folders_.config_folder() / firebase::kRefreshTokenFileName, "stored-refresh");
  }

  // Starts the program, logging into files in its folders, and connects as
  // the editor; false when it printed no port.
  bool start(const std::string& log_level) {
    const auto roots = folders_.root() / "roots.pem";
    test_support::write_pem_file(roots, {root_});
    const auto settings = folders_.root() / "settings.json";
    write_file(settings, testing::small_model_settings("2468ace0"));
    auto env = folders_.environment();
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      env[name] = proxy_.url("");
    }
    program_.emplace(
        std::vector<std::string>{"--settings-version", "1", "--settings", settings.string(),
                                 "--tls_config", "ca_certs=" + roots.string(), "--log-file-path",
                                 (folders_.root() / "log.txt").string(), "--log-level", log_level},
        env);
    const std::string line = program_->read_stdout_line();
    std::smatch port;
    if (!std::regex_match(line, port, std::regex(R"(^\{"port":(\d+)\}\n$)"))) return false;
    // An open connection keeps the program from ending on its own when idle.
    editor_.emplace(static_cast<std::uint16_t>(std::stoi(port[1])));
    return true;
  }
  local::testing::LineClient& editor() { return *editor_; }
  // What the program logged so far, its log files in the order of their names.
  std::string log() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folders_.root())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("log_r") && name.ends_with(".txt")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) text += test_support::read_file(file);
    return text;
  }
  // The last few KiB of it, for a failure's message.
  std::string log_end() const {
    const std::string text = log();
    return text.substr(text.size() - std::min<std::size_t>(text.size(), 4096));
  }
  Program& program() { return *program_; }

  // Writes the exit signal and gives the moment.
  Clock::time_point signal_exit() {
    std::filesystem::create_directories(folders_.data_folder());
    write_file(folders_.data_folder() / "exit_signal", "");
    return Clock::now();
  }

  int token_requests() const { return token_requests_.load(); }
  // The heads of the events that reached the endpoint.
  std::vector<std::string> event_heads() const {
    std::lock_guard lock(mutex_);
    return event_heads_;
  }

 private:
  void serve(RawConnection& c) {
    auto head = c.read_request_head();
    if (!head) return;
    if (head->starts_with("POST " + std::string(firebase::kTokenPath) + "?")) {
      token_(c, ++token_requests_);
    } else if (head->starts_with("POST /notify/v1 ")) {
      {
        std::lock_guard lock(mutex_);
        event_heads_.push_back(*head);
      }
      event_(c);
    } else {
      // The models service, the account lookup and the rest: no answer.
      c.stall();
    }
  }

  const std::string notify_host_ = host_of(kNotificationBaseAddress);
  const std::string token_host_ = host_of(firebase::SignInSettings{}.token_service_origin);
  test_support::Certificate root_ = test_support::make_root_ca("Sign-in Program Test Root");
  test_support::Certificate certificate_ = test_support::make_server_certificate(
      root_,
      {.common_name = notify_host_, .dns_names = {notify_host_, token_host_}, .ip_addresses = {}});
  TokenReply token_;
  EventReply event_;
  std::atomic<int> token_requests_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> event_heads_;
  ProgramFolders folders_;
  RawServer proxy_;
  std::optional<Program> program_;
  std::optional<local::testing::LineClient> editor_;
};

// The id token is due when the exit comes and the token service answers its
// head after 29 s and then trickles (which its calls allow for a minute);
// the endpoint never answers. At the signal one event hangs on its POST and
// two wait behind it, each asking for a renewal; a renewal under way when
// the deadline passes ends then, and none starts after it, so the exit
// comes one deadline (30 s) after the signal. This waits that deadline: it
// is the program's whole path from the exit signal to the sign-in's call.
TEST(SignInProgram, TheExitEndsWithinOneDeadlineWhateverTheTokenServiceDoes) {
  SignedInProgram rig(
      [](RawConnection& c, int n) {
        // The first renewal fails at once and publishes an event of its own.
        if (n == 1) {
          c.send(error_reply("SLOW_DOWN"));
          return;
        }
        if (!c.pause(29s)) return;
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")) return;
        while (c.pause(1s) && c.send("{")) {
        }
      },
      [](RawConnection& c) { c.stall(); });
  // Valid while the start-up event goes out, due by the time of the exit.
  // The program takes the user from the cache only while the token is
  // valid, and its start took over 7 s under a sanitizer on a busy machine.
  constexpr auto kValidFor = 20s;
  rig.plant_cached_user(kValidFor);
  const auto planted = Clock::now();
  ASSERT_TRUE(rig.start("info")) << rig.log_end();
  ASSERT_TRUE(local::testing::wait_until([&] { return !rig.event_heads().empty(); }))
      << "the start-up event never came: " << rig.log_end();
  std::this_thread::sleep_until(planted + kValidFor + 1s);
  // The download publishes its start, asks for the user (the failing renewal,
  // whose event follows), and its models client asks again.
  rig.editor().ask(R"({"version":1,"kind":"DownloadLocalModel","body":null})");
  ASSERT_TRUE(local::testing::wait_until([&] { return rig.token_requests() >= 2; }))
      << "the download asked for no renewal: " << rig.log_end();

  const auto signalled = rig.signal_exit();
  // One deadline and a margin for a loaded machine; without the bound the
  // renewals alone take a minute each.
  constexpr auto kLimit = 50s;
  const auto code = rig.program().wait_exit(kLimit);
  ASSERT_TRUE(code) << "no exit within " << kLimit.count() << " s of the signal";
  EXPECT_EQ(*code, 101) << rig.log_end();
  EXPECT_GE(rig.program().ended_at() - signalled, 25s) << "the sends were not waited for";
}

// A 15,000,000-byte error message from the token service goes into the
// "Post Id Token Failed" event cut as in the log line: the POST and the
// Trace line that shows the event stay small.
TEST(SignInProgram, AHugeMessageOfTheTokenServiceReachesTheEventCut) {
  const std::string message(15'000'000, 'm');
  SignedInProgram rig(
      [&](RawConnection& c, int) { c.send(error_reply(message)); },
      [](RawConnection& c) { c.send(test_support::http_head(0, "Connection: close\r\n")); });
  rig.plant_refresh_token();
  ASSERT_TRUE(rig.start("trace")) << rig.log_end();
  // The start-up's event and the failed sign-in's.
  ASSERT_TRUE(local::testing::wait_until([&] { return rig.event_heads().size() >= 2; }))
      << "the events never came: " << rig.log_end();
  rig.signal_exit();
  ASSERT_EQ(rig.program().wait_exit(), 101) << rig.log_end();

  for (const std::string& head : rig.event_heads()) EXPECT_LT(content_length(head), 16384u);
  std::istringstream log(rig.log());
  std::vector<std::string> traced;
  for (std::string line; std::getline(log, line);) {
    if (line.find("sending analytics event AnalyticsEvent") != std::string::npos &&
        line.find("kind: \"Post Id Token Failed\"") != std::string::npos) {
      traced.push_back(line);
    }
  }
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_LT(traced[0].size(), 4096u);
  const std::string cut =
      "\"error_message\": \"" + std::string(256, 'm') + "... (15000000 bytes)\"";
  EXPECT_NE(traced[0].find(cut), std::string::npos) << traced[0].substr(0, 1000);
}

}  // namespace
}  // namespace orvel_endpoints

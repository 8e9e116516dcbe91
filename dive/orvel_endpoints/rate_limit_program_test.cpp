// The power-saving rate limit on the built program with a planted model:
// the window is the one the editor set, new settings wake a CPU worker that
// sleeps on the limit, and one sleep is logged once however often it wakes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support/hang_guard.h"
#include "dive/orvel_endpoints/planted_program_test_support.h"

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using local::testing::LineClient;
using testing::ask;
using testing::Program;
using testing::ProgramFolders;

// The settings request on one line, with the CPU part given.
std::string settings_request(const std::string& hash, const std::string& interval,
                             const std::string& amount, bool power_saving) {
  std::string text = testing::planted_settings(hash);
  auto put = [&](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  put(R"("rate_limit_interval_seconds": null)", R"("rate_limit_interval_seconds": )" + interval);
  put(R"("rate_limit_amount": null)", R"("rate_limit_amount": )" + amount);
  // The CPU part comes first; the tuning part's switch stays off.
  put(R"("enable_power_saving_mode": false)",
      std::string(R"("enable_power_saving_mode": )") + (power_saving ? "true" : "false"));
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Asks for completions of `prefix` until some come or `until` passes.
json::Value completions_until(LineClient& client, const std::string& prefix,
                              testing::Clock::time_point until) {
  json::Value found;
  while (testing::Clock::now() < until) {
    found = ask(client, "FindCompletions", testing::find_completions_body(prefix));
    if (!found["body"]["completions"].empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  return found;
}

// The rate-limit sleeps the engine has logged so far, in milliseconds.
std::vector<long long> logged_sleeps(LineClient& client) {
  const std::string marker = "Sleeping for ";
  std::vector<long long> found;
  auto logs = ask(client, "GetLogs", "null");
  for (const auto& line : logs["body"]["log"]) {
    const std::string text = line.get<std::string>();
    const auto at = text.find(marker);
    if (at != std::string::npos && text.find(" ms due to rate limiting") != std::string::npos) {
      found.push_back(std::stoll(text.substr(at + marker.size())));
    }
  }
  return found;
}

// The logged sleeps once there are at least `count` of them, or what there
// is when `until` passes.
std::vector<long long> sleeps_once_logged(LineClient& client, std::size_t count,
                                          testing::Clock::time_point until) {
  std::vector<long long> found = logged_sleeps(client);
  while (found.size() < count && testing::Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    found = logged_sleeps(client);
  }
  return found;
}

// The body of a settings request line.
std::string body_of(const std::string& request) {
  const auto from = request.find(R"("body":)") + 7;
  return request.substr(from, request.rfind('}') - from);
}

TEST(RateLimitProgram, TheWindowIsAsSetOneSleepIsOneLineAndNewSettingsWakeTheWorker) {
  // Power saving from the start, with the widest window the settings can
  // name and one CPU call in it: no tree is cached anywhere, and the
  // engine's second call sleeps.
  ProgramFolders folders;
  const std::string hash = testing::plant_model(folders);
  const std::string widest = settings_request(hash, "4294967295", "1", true);
  std::ofstream(testing::settings_file(folders)) << widest;
  Program program(
      {"--settings-version", "1", "--settings", testing::settings_file(folders).string()},
      folders.environment());
  LineClient client(testing::port_of(program));
  ASSERT_EQ(ask(client, "FireQuery", testing::fire_query_body("def hello"))["status"], "Success");
  ASSERT_EQ(ask(client, "FindCompletions", testing::find_completions_body("def hello"))["status"],
            "Success");

  // Loading the model under a sanitizer on a loaded machine takes a while.
  auto slept = sleeps_once_logged(client, 1, testing::Clock::now() + 120s);
  ASSERT_EQ(slept.size(), 1u) << program.err();
  // The whole window, less the moments since the first call.
  EXPECT_GT(slept[0], 4294967295000 - 120000);
  EXPECT_LE(slept[0], 4294967295000);

  // The same settings again and again: each wakes the worker, which sleeps
  // on to the same deadline without a word. Then a window a second shorter
  // moves the deadline, which is logged.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ask(client, "LocalSettings", body_of(widest))["status"], "Success");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ask(client, "LocalSettings",
                body_of(settings_request(hash, "4294967294", "1", true)))["status"],
            "Success");
  slept = sleeps_once_logged(client, 2, testing::Clock::now() + test_support::kHangGuard);
  ASSERT_EQ(slept.size(), 2u) << program.err();
  EXPECT_LT(slept[1], slept[0]);
  EXPECT_GT(slept[1], 4294967294000 - 120000);

  auto replaced =
      ask(client, "LocalSettings", body_of(settings_request(hash, "null", "null", false)));
  ASSERT_EQ(replaced["status"], "Success") << replaced.dump();
  auto found =
      completions_until(client, "def hello", testing::Clock::now() + test_support::kHangGuard);
  EXPECT_FALSE(found["body"]["completions"].empty()) << found.dump() << "\n" << program.err();
  EXPECT_EQ(logged_sleeps(client).size(), 2u);
}

}  // namespace
}  // namespace orvel_endpoints

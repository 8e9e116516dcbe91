// The power-saving rate limit on the built program with a planted model:
// new settings wake a CPU worker that sleeps on the limit, and the window
// it sleeps for is bounded.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

// The milliseconds of the engine's first rate-limit sleep, once its log line
// is there.
std::optional<long long> first_sleep_ms(LineClient& client, testing::Clock::time_point until) {
  const std::string marker = "Sleeping for ";
  while (testing::Clock::now() < until) {
    auto logs = ask(client, "GetLogs", "null");
    for (const auto& line : logs["body"]["log"]) {
      const std::string text = line.get<std::string>();
      const auto at = text.find(marker);
      if (at != std::string::npos && text.find(" ms due to rate limiting") != std::string::npos) {
        return std::stoll(text.substr(at + marker.size()));
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(RateLimitProgram, SwitchingPowerSavingOffWakesTheSleepingWorker) {
  // Power saving from the start, with the widest window the settings can
  // name and one CPU call in it: no tree is cached anywhere, and the
  // engine's second call sleeps.
  ProgramFolders folders;
  const std::string hash = testing::plant_model(folders);
  std::ofstream(testing::settings_file(folders)) << settings_request(hash, "4294967295", "1", true);
  Program program(
      {"--settings-version", "1", "--settings", testing::settings_file(folders).string()},
      folders.environment());
  LineClient client(testing::port_of(program));
  ASSERT_EQ(ask(client, "FireQuery", testing::fire_query_body("def hello"))["status"], "Success");
  ASSERT_EQ(ask(client, "FindCompletions", testing::find_completions_body("def hello"))["status"],
            "Success");

  // Loading the model under a sanitizer on a loaded machine takes a while.
  const auto slept = first_sleep_ms(client, testing::Clock::now() + 120s);
  ASSERT_TRUE(slept) << program.err();
  // The window is taken as one minute at most.
  EXPECT_GT(*slept, 0);
  EXPECT_LE(*slept, 60000);
  // The sleep ends no later than this, so completions before it show that
  // the new settings ended it.
  const auto sleep_end = testing::Clock::now() + std::chrono::milliseconds(*slept);

  const std::string off = settings_request(hash, "null", "null", false);
  auto replaced =
      ask(client, "LocalSettings",
          off.substr(off.find(R"("body":)") + 7, off.rfind('}') - off.find(R"("body":)") - 7));
  ASSERT_EQ(replaced["status"], "Success") << replaced.dump();
  auto found = completions_until(client, "def hello", sleep_end - 5s);
  EXPECT_FALSE(found["body"]["completions"].empty()) << found.dump() << "\n" << program.err();
}

}  // namespace
}  // namespace orvel_endpoints

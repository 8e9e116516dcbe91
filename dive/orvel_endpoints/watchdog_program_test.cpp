// The engine and the watchdog stand-in as real processes: the engine starts
// the program "WD-Corvane.exe" that lies beside it, stamps its keep-alive file
// on requests over TCP, and leaves a running watchdog alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local::testing::LineClient;
using local::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Program;
using testing::ProgramFolders;

// One start of the stand-in, as it recorded it.
struct StandInStart {
  long pid = 0;
  std::vector<std::string> args;
  bool locked = false;
};

class WatchdogProgram : public ::testing::Test {
 protected:
  WatchdogProgram() {
    // The engine looks for the watchdog beside its own file.
    fs::create_directories(install());
    install_copy(fs::path(CORVANE_BIN_DIR) / "Corvane-dive-local", engine());
    install_copy(fs::path(CORVANE_BIN_DIR) / "wd-stand-in", install() / "WD-Corvane.exe");
  }
  // The stand-ins outlive the engines that started them; ended with the test.
  ~WatchdogProgram() override {
    if (!fs::exists(record())) return;
    for (const StandInStart& start : starts()) {
      if (alive(start.pid)) ::kill(static_cast<pid_t>(start.pid), SIGTERM);
    }
  }

  fs::path install() const { return folders_.root() / "install"; }
  fs::path engine() const { return install() / "Corvane-dive-local"; }
  fs::path monitoring() const { return folders_.config_folder() / "monitoring"; }
  fs::path record() const { return folders_.root() / "stand-in.jsonl"; }

  // The stand-in runs for as long as a test may wait (its running is what
  // the tests look at), unless a test gives it a lifetime of its own.
  static constexpr int kStandInLifetimeMs = static_cast<int>(test_support::kHangGuard.count());

  std::map<std::string, std::string> environment(
      bool disabled = false, int stand_in_lifetime_ms = kStandInLifetimeMs) const {
    auto env = folders_.environment();
    env["CORVANE_DISABLE_WD"] = disabled ? "true" : "false";
    env["CORVANE_WD_STAND_IN_RECORD"] = record().string();
    env["CORVANE_WD_STAND_IN_LIFETIME_MS"] = std::to_string(stand_in_lifetime_ms);
    return env;
  }

  std::unique_ptr<Program> start_engine(std::vector<std::string> extra = {}, bool disabled = false,
                                        int lifetime_ms = kStandInLifetimeMs) {
    std::vector<std::string> args = {"--settings-version", "1", "--greedy-orvel"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(args, environment(disabled, lifetime_ms), false, engine());
  }

  static std::uint16_t port_of(Program& program) {
    std::smatch m;
    const std::string line = program.read_stdout_line();
    static const std::regex pattern(R"(^\{"port":(\d+)\}\n$)");
    EXPECT_TRUE(std::regex_match(line, m, pattern)) << line << program.err();
    return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  std::vector<StandInStart> starts() const {
    std::vector<StandInStart> result;
    std::istringstream lines(test_support::read_file(record()));
    for (std::string line; std::getline(lines, line);) {
      auto json = nlohmann::json::parse(line);
      result.push_back({json["pid"].get<long>(), json["args"].get<std::vector<std::string>>(),
                        json["locked"].get<bool>()});
    }
    return result;
  }
  bool wait_for_starts(std::size_t count) const {
    return wait_until([&] { return starts().size() >= count; });
  }

  // The keep-alive files in the monitoring folder.
  std::vector<fs::path> keep_alive_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(monitoring(), ec)) {
      if (entry.path().filename() != "watchdog.lock") files.push_back(entry.path());
    }
    return files;
  }

  // What the process's descriptors point at, by number.
  static std::map<int, std::string> descriptors(long pid) {
    std::map<int, std::string> result;
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::error_code ec;
      auto target = fs::read_symlink(entry.path(), ec);
      if (!ec) result[std::stoi(entry.path().filename().string())] = target.string();
    }
    return result;
  }

  static bool alive(long pid) { return fs::exists("/proc/" + std::to_string(pid)); }

  ProgramFolders folders_;

 private:
  static void install_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
};

TEST_F(WatchdogProgram, StartsTheWatchdogBesideItAndStampsOnEachRequest) {
  const fs::path log_file = folders_.root() / "engine.log";
  auto engine = start_engine({"--log-level", "debug", "--client", "vim", "-m", "a=1", "-m", "b=2",
                              "--log-file-path", log_file.string()});
  // Open from the port line on: the engine ends on its own 10 s after its
  // last connection, which a slow start of the watchdog could outlast.
  LineClient client(port_of(*engine));
  ASSERT_TRUE(wait_for_starts(1));
  const StandInStart watchdog = starts()[0];
  EXPECT_TRUE(watchdog.locked);
  EXPECT_THAT(watchdog.args,
              ElementsAre("--log-level", "DEBUG", "--log-file-path", log_file.string(), "--client",
                          "vim", "--client-metadata", "a=1", "b=2"));

  // One keep-alive file, named with the engine's full program name (longer
  // than the 15 bytes the kernel keeps), empty until the first request.
  auto files = keep_alive_files();
  ASSERT_EQ(files.size(), 1u);
  std::smatch m;
  const std::string name = files[0].filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((\d+)-Corvane-dive-local)"))) << name;
  const long engine_pid = std::stol(m[1]);
  EXPECT_EQ(test_support::read_file(files[0]), "");

  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = now_ms();
  EXPECT_THAT(client.ask(R"({"version":1,"kind":"IsEnabled","body":{}})"), HasSubstr("Success"));
  ASSERT_TRUE(wait_until([&] { return !test_support::read_file(files[0]).empty(); }));
  const std::string stamp = test_support::read_file(files[0]);
  ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{13})"))) << stamp;
  EXPECT_GE(std::stoll(stamp), before);
  EXPECT_LE(std::stoll(stamp), now_ms());

  // Nothing of the engine reached the watchdog: besides its own lock file it
  // holds only the null device and the engine's standard error.
  ASSERT_TRUE(alive(watchdog.pid));
  const auto engine_fds = descriptors(engine_pid);
  for (const auto& [fd, target] : descriptors(watchdog.pid)) {
    const auto in_engine = engine_fds.find(fd);
    SCOPED_TRACE("descriptor " + std::to_string(fd) + " -> " + target + "; in the engine: " +
                 (in_engine == engine_fds.end() ? "none" : in_engine->second));
    EXPECT_THAT(target, ::testing::Not(HasSubstr("socket:")));
    if (fd == 0 || fd == 1) {
      EXPECT_EQ(target, "/dev/null");
    } else if (fd == 2) {
      EXPECT_EQ(target, engine_fds.at(2));
    } else {
      EXPECT_EQ(target, (monitoring() / "watchdog.lock").string());
    }
  }
  // The engine's own descriptors include its listener and a connection.
  EXPECT_GE(std::count_if(engine_fds.begin(), engine_fds.end(),
                          [](const auto& fd) { return fd.second.starts_with("socket:"); }),
            2);
}

TEST_F(WatchdogProgram, ARunningWatchdogIsNotStartedAgainByTwoEnginesStartingAtOnce) {
  auto first = start_engine();
  port_of(*first);
  ASSERT_TRUE(wait_for_starts(1));
  auto second = start_engine();
  auto third = start_engine();
  port_of(*second);
  port_of(*third);
  // Each engine has made its own keep-alive file; the watchdog was started once.
  EXPECT_EQ(keep_alive_files().size(), 3u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(WatchdogProgram, TwoEnginesStartingAtOnceWithoutAWatchdogLeaveOneRunning) {
  auto first = start_engine();
  auto second = start_engine();
  port_of(*first);
  port_of(*second);
  ASSERT_TRUE(wait_for_starts(1));
  std::this_thread::sleep_for(300ms);
  // Both engines may have found none and started one; only one holds the lock
  // and the other has ended.
  const auto all = starts();
  EXPECT_LE(all.size(), 2u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.locked; }), 1);
}

TEST_F(WatchdogProgram, AWatchdogThatEndedIsStartedAgainByTheNextRequest) {
  auto engine = start_engine({}, false, /*lifetime_ms=*/0);
  // Connected at once, asked later: an engine without a connection ends on
  // its own while the test waits.
  LineClient client(port_of(*engine));
  ASSERT_TRUE(wait_for_starts(1));
  ASSERT_TRUE(wait_until([&] { return !alive(starts()[0].pid); }));
  EXPECT_THAT(client.ask(R"({"version":1,"kind":"IsEnabled","body":{}})"), HasSubstr("Success"));
  ASSERT_TRUE(wait_for_starts(2));
  EXPECT_TRUE(starts()[1].locked);
}

TEST_F(WatchdogProgram, DisabledNothingIsStartedOrStamped) {
  auto engine = start_engine({}, /*disabled=*/true);
  const std::uint16_t port = port_of(*engine);
  LineClient client(port);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(client.ask(R"({"version":1,"kind":"IsEnabled","body":{}})"), HasSubstr("Success"));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(record()));
  // The folder is made all the same, and stays empty.
  EXPECT_TRUE(fs::is_directory(monitoring()));
  EXPECT_TRUE(fs::is_empty(monitoring()));
}

TEST_F(WatchdogProgram, AWatchdogThatCannotStartStopsTheStart) {
  fs::remove(install() / "WD-Corvane.exe");
  auto engine = start_engine({"--log_to_stderr"});
  EXPECT_EQ(engine->read_stdout_line(), "");
  EXPECT_EQ(engine->wait_exit(), 101);
  EXPECT_THAT(engine->err(), HasSubstr("WARN] watchdog client failed with error: No such file or "
                                       "directory (os error 2), trying again in 2 seconds"));
  EXPECT_THAT(engine->err(),
              HasSubstr("ERROR] could not start watchdog client: watchdog client "
                        "failed with error: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace orvel_endpoints

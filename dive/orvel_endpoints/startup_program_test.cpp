// The program as the editor's process meets it: started as a subprocess in
// temporary config and data folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/platform/file_lock.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"
#include "dive/orvel_endpoints/startup.h"
#include "shared/defaults/properties.h"

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Program;
using testing::ProgramFolders;

// The engine settings naming a model with this hash; `extra_run` is put
// first into "run".
std::string settings_body(std::string_view hash, std::string_view extra_download = "",
                          std::string_view extra_run = "") {
  return R"({
    "cpu_model": {"enable_power_saving_mode": false},
    "download": {)" +
         std::string(extra_download) + R"("meta_data_base_url": "https://x.test",
      "model": {"modelId": "model-)" +
         std::string(hash) + R"(",
        "uploadTime": "2021-05-25T15:38:00.000Z", "crc32OverFileWithoutHeaders": ")" +
         std::string(hash) + R"(", "modelSize": "Small", "isProductionReady": true,
        "isManuallySelectable": false}},
    "tune": {"enable_power_saving_mode": false},
    "run": {)" +
         std::string(extra_run) +
         R"("is_enabled": true, "omit_prefix_suggestions": false, "line_suggestions": false}})";
}

std::string settings_text(std::string_view hash, std::string_view extra_download = "",
                          std::string_view kind = "LocalSettings", int version = 1) {
  return std::string(R"({"version": )") + std::to_string(version) + R"(, "kind": ")" +
         std::string(kind) + R"(", "body": )" + settings_body(hash, extra_download) + "}";
}

class StartupProgram : public ::testing::Test {
 protected:
  std::string settings_file(std::string_view hash, std::string_view extra_download = "") {
    std::string name(hash);
    std::replace(name.begin(), name.end(), '/', '_');
    auto path = folders_.root() / ("settings-" + name + ".json");
    write_file(path, settings_text(hash, extra_download));
    return path.string();
  }
  std::vector<std::string> start_args(std::string_view hash) {
    return {"--settings-version", "1", "--settings", settings_file(hash)};
  }
  std::unique_ptr<Program> start(const std::vector<std::string>& args,
                                 std::map<std::string, std::string> env = {}) {
    auto merged = folders_.environment();
    for (auto& [k, v] : env) merged[k] = v;
    return std::make_unique<Program>(args, merged);
  }
  static std::uint16_t port_of_line(const std::string& line) {
    std::smatch m;
    static const std::regex pattern(R"(^\{"port":(\d+)\}\n$)");
    EXPECT_TRUE(std::regex_match(line, m, pattern)) << "line: [" << line << "]";
    return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  std::filesystem::path lock_path(std::string_view hash) const {
    return folders_.version_folder() / ("Corvane-dive-local.lock" + std::string(hash));
  }
  std::filesystem::path port_path(std::string_view hash) const {
    auto p = lock_path(hash);
    return p.parent_path() / (p.filename().string() + ".data");
  }
  // Reads each program's first line in a thread of its own and hands it to
  // `on_line` at once: a program that has printed its line ends on its own
  // idle time unless someone connects, however long the others take.
  static std::vector<std::string> read_lines_side_by_side(
      const std::vector<Program*>& programs,
      const std::function<void(std::size_t, const std::string&)>& on_line) {
    std::vector<std::string> lines(programs.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      readers.emplace_back([&, i] {
        lines[i] = programs[i]->read_stdout_line();
        if (!lines[i].empty()) on_line(i, lines[i]);
      });
    }
    for (auto& t : readers) t.join();
    return lines;
  }
  static std::string ask_is_enabled(std::uint16_t port) {
    local::testing::LineClient client(port);
    return client.ask(R"({"version":1,"kind":"IsEnabled","body":{"full_filename":"a.py"}})");
  }

  ProgramFolders folders_;
};

TEST_F(StartupProgram, PrintsThePortLineAndStoresItBesideTheLock) {
  auto program = start(start_args("0a1b2c3d"));
  const std::string line = program->read_stdout_line();
  const std::uint16_t port = port_of_line(line);
  // Kept open: without a connection it would end on its own while idle.
  local::testing::LineClient editor(port);
  EXPECT_GE(port, 49152);
  EXPECT_LT(port, 49152 + 1000);
  EXPECT_TRUE(std::filesystem::exists(lock_path("0a1b2c3d")));
  EXPECT_EQ(read_file(port_path("0a1b2c3d")), line.substr(0, line.size() - 1));
  EXPECT_THAT(editor.ask(R"({"version":1,"kind":"IsEnabled","body":{}})"),
              HasSubstr(R"("status":"Success")"));
  // Exactly one line, nothing else.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(program->running());
  EXPECT_EQ(program->out(), line);
}

TEST_F(StartupProgram, ASecondStartForTheSameModelAnswersWithTheFirstsPort) {
  auto first = start(start_args("11112222"));
  const std::string line = first->read_stdout_line();
  // An open connection keeps the first from ending on its own while idle:
  // the second start may take longer than that on a busy machine.
  local::testing::LineClient editor(port_of_line(line));

  auto second = start(start_args("11112222"));
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_EQ(second->out(), line);
  EXPECT_TRUE(first->running());

  // Another model gets its own lock, port file and engine.
  auto other = start(start_args("33334444"));
  const std::string other_line = other->read_stdout_line();
  EXPECT_NE(port_of_line(other_line), port_of_line(line));
  EXPECT_EQ(read_file(port_path("33334444")) + "\n", other_line);
  EXPECT_EQ(read_file(port_path("11112222")) + "\n", line);
  EXPECT_TRUE(other->running());
}

TEST_F(StartupProgram, OfStartsAtTheSameMomentExactlyOneServesAndTheOthersGiveItsPort) {
  for (int round = 0; round < 3; ++round) {
    const std::string hash = "5555000" + std::to_string(round);
    // A port file left by an earlier run must never be the answer.
    std::filesystem::create_directories(folders_.version_folder());
    write_file(port_path(hash), R"({"port":1})");
    std::vector<std::unique_ptr<Program>> programs;
    const auto args = start_args(hash);
    for (int i = 0; i < 4; ++i) programs.push_back(start(args));
    // A connection opened at the first line keeps the one that serves from
    // ending on its own while idle.
    std::mutex mutex;
    std::optional<local::testing::LineClient> editor;
    std::vector<Program*> readers;
    for (auto& p : programs) readers.push_back(p.get());
    const auto lines = read_lines_side_by_side(readers, [&](std::size_t, const std::string& line) {
      std::lock_guard lock(mutex);
      if (!editor) editor.emplace(port_of_line(line));
    });
    const std::uint16_t port = port_of_line(lines[0]);
    EXPECT_NE(port, 1);
    for (const auto& l : lines) EXPECT_EQ(l, lines[0]);
    // The others end once they have given the port, however long that takes
    // on a busy machine; the one that serves stays.
    std::vector<std::optional<int>> codes(programs.size());
    const auto serving = [&] { return std::count(codes.begin(), codes.end(), std::nullopt); };
    ASSERT_TRUE(local::testing::wait_until([&] {
      for (std::size_t i = 0; i < programs.size(); ++i) {
        if (!codes[i]) codes[i] = programs[i]->wait_exit(20ms);
      }
      return serving() <= 1;
    }));
    EXPECT_EQ(serving(), 1);
    for (std::size_t i = 0; i < programs.size(); ++i) {
      if (codes[i]) {
        EXPECT_EQ(*codes[i], 0) << programs[i]->err();
      }
    }
    EXPECT_THAT(ask_is_enabled(port), HasSubstr(R"("status":"Success")"));
  }
}

TEST_F(StartupProgram, EndsAboutTenSecondsAfterItsLastConnectionClosed) {
  auto program = start(start_args("6666aaaa"));
  const std::uint16_t port = port_of_line(program->read_stdout_line());
  {
    local::testing::LineClient client(port);
    EXPECT_THAT(client.ask(R"({"version":1,"kind":"IsEnabled","body":{}})"), HasSubstr("Success"));
    // Longer than the idle limit: an open connection keeps the engine.
    std::this_thread::sleep_for(12s);
    EXPECT_TRUE(program->running());
  }
  const auto closed_at = testing::Clock::now();
  EXPECT_EQ(program->wait_exit(), 0);
  const auto idle = program->ended_at() - closed_at;
  EXPECT_GE(idle, 10s);
  EXPECT_LE(idle, 13s);
  // Nothing is left to answer a later start with a port that is gone.
  EXPECT_FALSE(std::filesystem::exists(port_path("6666aaaa")));
  EXPECT_TRUE(std::filesystem::exists(lock_path("6666aaaa")));
}

TEST_F(StartupProgram, WithoutAnyConnectionItEndsAboutTenSecondsAfterItsReply) {
  auto program = start({"--settings-version", "1", "--greedy-orvel"});
  port_of_line(program->read_stdout_line());
  const auto printed_at = testing::Clock::now();
  EXPECT_EQ(program->wait_exit(), 0);
  const auto idle = program->ended_at() - printed_at;
  EXPECT_GE(idle, 9500ms);
  EXPECT_LE(idle, 13s);
  // Without the lock there is neither lock file nor port file.
  EXPECT_TRUE(std::filesystem::is_directory(folders_.version_folder()));
  EXPECT_TRUE(std::filesystem::is_empty(folders_.version_folder()));
}

TEST_F(StartupProgram, TheExampleSettingsFileStartsTheEngine) {
  auto program = start({"--settings-version", "1", "--settings",
                        std::string(CORVANE_TESTDATA_DIR) + "/example_settings.json"});
  const std::string line = program->read_stdout_line();
  EXPECT_THAT(ask_is_enabled(port_of_line(line)), HasSubstr("Success"));
  EXPECT_EQ(read_file(port_path("89ce67cd")) + "\n", line);
}

TEST_F(StartupProgram, WithoutSettingsTheLockNameCarriesNoHash) {
  auto program = start({"--settings-version", "1"});
  const std::string line = program->read_stdout_line();
  port_of_line(line);
  EXPECT_TRUE(std::filesystem::exists(lock_path("")));
  EXPECT_EQ(read_file(port_path("")) + "\n", line);
}

TEST_F(StartupProgram, AHashThatIsNotEightHexCharactersStaysOutOfTheFileName) {
  auto program = start(start_args("../../x"));
  port_of_line(program->read_stdout_line());
  EXPECT_TRUE(std::filesystem::exists(lock_path("")));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folders_.version_folder())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Corvane-dive-local.lock", "Corvane-dive-local.lock.data"}));
}

TEST_F(StartupProgram, ASecondInstanceWaitsForAFirstOneThatIsStillStarting) {
  // This test holds the lock as a first instance that has not written its
  // port file yet.
  std::filesystem::create_directories(folders_.version_folder());
  auto lock = platform::LockFile::open(lock_path("77778888"));
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->lock_exclusive(true).has_value());

  auto second = start(start_args("77778888"));
  std::this_thread::sleep_for(500ms);
  write_file(port_path("77778888"), "");
  std::this_thread::sleep_for(300ms);
  write_file(port_path("77778888"), R"({"port":)");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(second->running());
  write_file(port_path("77778888"), R"({"port":50123})");
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_EQ(second->out(), "{\"port\":50123}\n");
}

TEST_F(StartupProgram, ASecondInstanceServesItselfWhenTheHolderGoesAway) {
  std::filesystem::create_directories(folders_.version_folder());
  auto lock = platform::LockFile::open(lock_path("9999aaaa"));
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->lock_exclusive(true).has_value());
  auto second = start(start_args("9999aaaa"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(lock->unlock().has_value());
  const std::string line = second->read_stdout_line();
  EXPECT_THAT(ask_is_enabled(port_of_line(line)), HasSubstr("Success"));
  EXPECT_EQ(read_file(port_path("9999aaaa")) + "\n", line);
}

TEST_F(StartupProgram, ASecondInstanceGivesUpWhenNoPortFileComes) {
  std::filesystem::create_directories(folders_.version_folder());
  auto lock = platform::LockFile::open(lock_path("bbbbcccc"));
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->lock_exclusive(true).has_value());
  auto args = start_args("bbbbcccc");
  args.push_back("--log_to_stderr");
  auto second = start(args);
  EXPECT_EQ(second->wait_exit(), 101);
  EXPECT_EQ(second->out(), "");
  EXPECT_THAT(second->err(), HasSubstr("could not read port from file: "));
  EXPECT_THAT(second->err(), HasSubstr("Corvane-dive-local is already running"));
}

// The lock folder's lock held by another process, as by a start stopped in a
// debugger inside it: a start goes on without it after a bounded wait, and
// says so once.
class HeldFolderLock : public StartupProgram {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folders_.version_folder());
    auto lock = platform::LockFile::open_folder(folders_.version_folder());
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(lock->lock_exclusive(true).has_value());
    folder_lock_.emplace(std::move(*lock));
  }
  std::unique_ptr<Program> start_logging(std::string_view hash, std::string_view level = "info") {
    auto args = start_args(hash);
    args.insert(args.end(), {"-l", log_file_.string(), "--log-level", std::string(level)});
    return start(args);
  }
  std::vector<std::string> warnings() const {
    return testing::log_lines_with(log_file_, "going on without it");
  }
  // The wait plus room for a slow start (a sanitizer on a loaded machine).
  static constexpr auto kBound =
      std::chrono::milliseconds(kFolderGateWaitMilliseconds) + test_support::kHangGuard;

  std::optional<platform::LockFile> folder_lock_;
  const std::filesystem::path log_file_ = folders_.root() / "engine.log";
};

TEST_F(HeldFolderLock, AStartServesAfterABoundedWait) {
  auto program = start_logging("c0c0c0c0");
  // The folder stays locked for the whole test.
  const std::string line = program->read_stdout_line(kBound);
  ASSERT_FALSE(line.empty()) << "no port line within the bound";
  EXPECT_THAT(ask_is_enabled(port_of_line(line)), HasSubstr("Success"));
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
  EXPECT_THAT(warned[0], ::testing::StartsWith("WARN [Corvane_dive_local] "));
  EXPECT_THAT(warned[0], HasSubstr("] The lock of the folder \"" +
                                   folders_.version_folder().string() + "\" is still held after " +
                                   std::to_string(kFolderGateWaitMilliseconds) + " ms"));
}

TEST_F(HeldFolderLock, ASecondInstanceWaitsAtItOnceWhileItWaitsForThePortFile) {
  // The instance lock too, as a first instance that has not written its port
  // file yet: the start retries the lock every 20 ms meanwhile.
  auto instance = platform::LockFile::open(lock_path("c1c1c1c1"));
  ASSERT_TRUE(instance.has_value());
  ASSERT_TRUE(instance->lock_exclusive(true).has_value());
  auto second = start_logging("c1c1c1c1", "trace");
  const auto deadline = testing::Clock::now() + kBound;
  while (warnings().empty() && testing::Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(warnings().size(), 1u) << "no line about the folder lock within the bound";
  std::this_thread::sleep_for(500ms);
  write_file(port_path("c1c1c1c1"), R"({"port":50123})");
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_EQ(second->out(), "{\"port\":50123}\n");
  EXPECT_EQ(warnings().size(), 1u) << ::testing::PrintToString(warnings());
  // The retries went on at their own pace, not one per wait at the folder.
  const std::string attempt = "Trying to lock: \"" + lock_path("c1c1c1c1").string() + "\"";
  EXPECT_GT(testing::log_lines_with(log_file_, attempt).size(), 4u);
}

// The version properties' lock held by another process that never lets go (a
// start stopped during its own start-up): a start that finds the user's git
// configuration file drops that record after a bounded wait, says so once and
// serves.
TEST_F(StartupProgram, AHeldVersionPropertiesLockHoldsAStartABoundedTime) {
  const auto home = folders_.root() / "home";
  std::filesystem::create_directories(home);
  write_file(home / ".gitconfig", "[user]\n\temail = someone@example.test\n");
  const auto defaults = folders_.data_folder() / "defaults";
  std::filesystem::create_directories(defaults);
  const auto lock_file = defaults / "version_4.240.0_properties.prefs.json.lock";
  auto held = platform::LockFile::open(lock_file);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->lock_exclusive(true).has_value());
  const auto log_file = folders_.root() / "engine.log";
  auto args = start_args("e0e0e0e0");
  args.insert(args.end(), {"-l", log_file.string(), "--log-level", "info"});
  auto program = start(args, {{"HOME", home.string()}});
  // The lock stays held for the whole test.
  const std::string line = program->read_stdout_line(
      std::chrono::milliseconds(defaults::kVersionLockWaitMilliseconds) + test_support::kHangGuard);
  ASSERT_FALSE(line.empty()) << "no port line within the bound";
  EXPECT_THAT(ask_is_enabled(port_of_line(line)), HasSubstr("Success"));
  const auto warned = testing::log_lines_with(log_file, "is still held after");
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
  EXPECT_THAT(warned[0], ::testing::StartsWith("WARN [defaults::properties] "));
  EXPECT_THAT(warned[0], HasSubstr("] The lock file \"" + lock_file.string() +
                                   "\" is still held after 3000 ms"));
  EXPECT_FALSE(std::filesystem::exists(defaults / "version_4.240.0_properties.prefs.json"));
}

TEST_F(StartupProgram, ALockThatCannotBeTakenForAnotherReasonFailsWithCodeOne) {
  // Neither a folder nor a FIFO where the lock file belongs can be opened as
  // a file, and the error says what is there; the FIFO's open must not wait
  // for a reader either.
  std::filesystem::create_directories(lock_path("ddddeeee"));
  test_support::make_fifo(lock_path("ddddffff"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ddddeeee", "Is a directory (os error 21)"},
      {"ddddffff", "is a FIFO, not a regular file"},
  };
  for (const auto& [hash, what] : cases) {
    auto program = start(start_args(hash));
    EXPECT_EQ(program->wait_exit(), 1) << hash;
    EXPECT_EQ(program->out(), "") << hash;
    EXPECT_THAT(program->err(), HasSubstr("could not take the lock")) << hash;
    EXPECT_THAT(program->err(), HasSubstr("Corvane-dive-local.lock" + hash +
                                          "\": could not open the lock file: " + what + "\n"))
        << program->err();
  }
}

// A FIFO where the program keeps one of its own files would hold the start
// for as long as no other process opens it. Each is taken as a file that
// cannot be opened and goes that file's way: the version property is written
// without its lock, or replaces the FIFO; the configuration is the default;
// the install time is written anew; the git configuration is none. The
// starts run side by side, so that old code fails after one hang guard
// rather than five.
TEST_F(StartupProgram, AFifoAtOneOfItsOwnFilesHoldsNoStart) {
  namespace fs = std::filesystem;
  const fs::path properties = "data/Corvane/defaults/version_4.240.0_properties.prefs.json";
  const fs::path install_time = "data/Corvane/com.corvane.data/install_time";
  // HOME is the test's own folder "home".
  const fs::path kGitConfig = "home/.gitconfig";
  struct Case {
    fs::path fifo;
    // A file that the start writes, and a text it then holds.
    std::optional<fs::path> written;
    std::string holds;
  };
  const std::vector<Case> cases = {
      {fs::path(properties.string() + ".lock"), properties, "has_g_c_file"},
      {properties, properties, "has_g_c_file"},
      {"config/Corvane/corvane_config.json", std::nullopt, ""},
      {install_time, install_time, "Z\""},
      {kGitConfig, std::nullopt, ""},
  };
  struct Started {
    std::unique_ptr<ProgramFolders> folders;
    std::unique_ptr<Program> program;
  };
  std::vector<Started> started;
  for (const Case& c : cases) {
    auto folders = std::make_unique<ProgramFolders>();
    const fs::path home = folders->root() / "home";
    fs::create_directories(home);
    // The start records the version property only when it finds this file.
    if (c.fifo != kGitConfig) {
      write_file(home / ".gitconfig", "[user]\n\temail = someone@example.test\n");
    }
    fs::create_directories((folders->root() / c.fifo).parent_path());
    test_support::make_fifo(folders->root() / c.fifo);
    const fs::path settings = folders->root() / "settings.json";
    write_file(settings, settings_text("f1f0f1f0"));
    auto env = folders->environment();
    env["HOME"] = home.string();
    auto program = std::make_unique<Program>(
        std::vector<std::string>{"--settings-version", "1", "--settings", settings.string()}, env);
    started.push_back({std::move(folders), std::move(program)});
  }
  // Each program is asked as soon as its port line comes.
  std::vector<Program*> readers;
  for (auto& s : started) readers.push_back(s.program.get());
  std::vector<std::string> replies(cases.size());
  const auto lines = read_lines_side_by_side(readers, [&](std::size_t i, const std::string& line) {
    if (const std::uint16_t port = port_of_line(line)) replies[i] = ask_is_enabled(port);
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = cases[i].fifo.string();
    if (lines[i].empty()) {
      ADD_FAILURE() << name << ": no port line within the bound";
      continue;
    }
    EXPECT_THAT(replies[i], HasSubstr("Success")) << name;
    if (!cases[i].written) continue;
    const fs::path written = started[i].folders->root() / *cases[i].written;
    // Read only a regular file: reading a FIFO would wait.
    if (!fs::is_regular_file(written)) {
      ADD_FAILURE() << name << ": " << *cases[i].written << " is not a regular file";
      continue;
    }
    EXPECT_THAT(read_file(written), HasSubstr(cases[i].holds)) << name;
  }
}

TEST_F(StartupProgram, VersionGoesToStandardErrorBeforeAnythingElseIsDone) {
  for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"--check-support"}}) {
    auto args = std::vector<std::string>{"--version", "--settings-version", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto program = start(args, {{"CHECK_SUPPORTED_PANIC", "1"}});
    EXPECT_EQ(program->wait_exit(), 0);
    EXPECT_EQ(program->err(), "4.240.0\n");
    EXPECT_EQ(program->out(), "");
  }
}

TEST_F(StartupProgram, CheckSupportPassesOrNamesWhatIsMissing) {
  auto pass = start({"--check-support", "--settings-version", "1"});
  EXPECT_EQ(pass->wait_exit(), 0);
  EXPECT_EQ(pass->err(), "");
  EXPECT_EQ(pass->out(), "");
  for (const char* value : {"1", "", "0"}) {
    auto forced =
        start({"--check-support", "--settings-version", "1"}, {{"CHECK_SUPPORTED_PANIC", value}});
    EXPECT_EQ(forced->wait_exit(), 1);
    EXPECT_EQ(forced->err(), "CHECK_SUPPORTED_PANIC=1\n");
    EXPECT_EQ(forced->out(), "");
  }
}

TEST_F(StartupProgram, KeepsItsProcessNameWhileItsMainThreadIsMainInItsOwnLines) {
  auto program = start(start_args("5a5a5a5a"));
  port_of_line(program->read_stdout_line());
  const std::filesystem::path proc = "/proc/" + std::to_string(program->pid());
  EXPECT_EQ(read_file(proc / "comm"), "Corvane-dive-lo\n");
  // Threads that were never named take the process's name, not "main".
  for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
    EXPECT_NE(read_file(task.path() / "comm"), "main\n") << task.path();
  }
}

TEST_F(StartupProgram, APanicLineNamesItsSourceFileFromTheRepositoryRoot) {
  const auto path = folders_.root() / "refused.json";
  write_file(path, "{not json");
  auto program = start({"--settings-version", "1", "--settings", path.string()});
  EXPECT_EQ(program->wait_exit(), 101);
  EXPECT_THAT(
      program->err(),
      ::testing::StartsWith("thread 'main' panicked at dive/orvel_endpoints/request_runner.cpp:"));
  EXPECT_THAT(program->err(), Not(HasSubstr(CORVANE_SOURCE_DIR)));
}

TEST_F(StartupProgram, EachFormOfTheSettingsFileNamesTheLockAfterItsModel) {
  // The start-up reads only "body", or an array of the body alone; the request
  // runner then wants the whole envelope, so the forms without it stop there.
  struct Case {
    std::string hash;
    std::string content;
    int exit_code;  // -1: serves
  };
  const Case cases[] = {
      {"a0000001", settings_text("a0000001"), -1},
      {"a0000002",
       R"({"skipped": {"k": 1, "k": 2}, "kind": "LocalSettings", "version": 1, "body": )" +
           settings_body("a0000002") + "}",
       -1},
      {"a0000003", R"({"body": )" + settings_body("a0000003") + "}", 101},
      {"a0000004", "[" + settings_body("a0000004") + "]", 101},
  };
  for (const Case& c : cases) {
    const auto path = folders_.root() / (c.hash + ".json");
    write_file(path, c.content);
    auto program = start({"--settings-version", "1", "--settings", path.string()});
    if (c.exit_code < 0) {
      port_of_line(program->read_stdout_line());
    } else {
      EXPECT_EQ(program->wait_exit(), c.exit_code) << c.content;
      EXPECT_THAT(program->err(), HasSubstr("Failed to parse settings")) << c.content;
    }
    EXPECT_TRUE(std::filesystem::exists(lock_path(c.hash))) << c.content;
  }
  EXPECT_FALSE(std::filesystem::exists(lock_path("")));
}

TEST_F(StartupProgram, ARepeatedKeyInTheSettingsFailsTheStartOnlyWhereItIsAFieldGivenTwice) {
  const std::string hash = "b0000001";
  // A member that "run" does not know, given twice, is skipped like any other.
  const auto skipped = folders_.root() / "skipped.json";
  write_file(skipped, R"({"version": 1, "kind": "LocalSettings", "body": )" +
                          settings_body(hash, "", R"("later": 1, "later": 2, )") + "}");
  auto serving = start({"--settings-version", "1", "--settings", skipped.string()});
  port_of_line(serving->read_stdout_line());
  EXPECT_TRUE(std::filesystem::exists(lock_path(hash)));
  serving.reset();

  const auto twice = folders_.root() / "twice.json";
  write_file(twice, R"({"version": 1, "kind": "LocalSettings", "body": )" +
                        settings_body("b0000002", "", R"("is_enabled": false, )") + "}");
  auto refused = start({"--settings-version", "1", "--settings", twice.string()});
  EXPECT_EQ(refused->wait_exit(), 101);
  EXPECT_THAT(refused->err(), HasSubstr("Failed to set settings"));
}

TEST_F(StartupProgram, SettingsFileFailuresEndWithCode101AndPrintNothing) {
  struct Case {
    std::string content;  // empty: the file does not exist
    std::string message;
  };
  const Case cases[] = {
      {"", "No such file or directory"},
      {"{not json", "Failed to parse settings"},
      {settings_text("12345678", "", "FindCompletions"),
       "Unexpected settings kind FindCompletions"},
      {settings_text("12345678", "", "LocalSettings", 0), "Failed to set settings"},
      {R"({"version": 1, "kind": "LocalSettings", "body": {"run": 1}})", "Failed to set settings"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto path = folders_.root() / ("case" + std::to_string(n++) + ".json");
    if (!c.content.empty()) write_file(path, c.content);
    auto program =
        start({"--settings-version", "1", "--settings", path.string(), "--log_to_stderr"});
    EXPECT_EQ(program->wait_exit(), 101) << c.message;
    EXPECT_EQ(program->out(), "") << c.message;
    EXPECT_THAT(program->err(), HasSubstr(c.message));
  }
  // A settings file that cannot be read leaves the hash out of the lock name.
  EXPECT_TRUE(std::filesystem::exists(lock_path("")));
  EXPECT_FALSE(std::filesystem::exists(port_path("")));
}

TEST_F(StartupProgram, SettingsVersionZeroFailsTheStartAndPrintsNothing) {
  auto program = start(
      {"--settings-version", "0", "--settings", settings_file("abcdef12"), "--log_to_stderr"});
  EXPECT_EQ(program->wait_exit(), 101);
  EXPECT_EQ(program->out(), "");
  EXPECT_THAT(program->err(), HasSubstr("Failed to start local server RoutingError { status: "
                                        "UnknownVersion"));
  EXPECT_THAT(program->err(), HasSubstr("No version 0 for route `StartLocal`"));
}

TEST_F(StartupProgram, TheApiKeyNeverReachesALogLine) {
  const auto log_file = folders_.root() / "engine.log";
  auto program = start({"--settings-version", "1", "--settings",
                        settings_file("fedcba98", R"("api_key": "very-secret-api-key", )"),
                        "--log_to_stderr", "--log-level", "trace", "-l", log_file.string()});
  port_of_line(program->read_stdout_line());
  std::this_thread::sleep_for(200ms);
  program.reset();
  std::string logs;
  for (const auto& entry : std::filesystem::directory_iterator(folders_.root())) {
    if (entry.path().filename().string().starts_with("engine")) logs += read_file(entry.path());
  }
  EXPECT_THAT(logs, HasSubstr("parsed settings are Some(Settings {"));
  EXPECT_THAT(logs, HasSubstr("api_key: Some(<redacted>)"));
  EXPECT_THAT(logs, Not(HasSubstr("very-secret-api-key")));
}

TEST_F(StartupProgram, TlsConfigIsAppliedBeforeTheThreadsThatBuildClients) {
  // show-version returns right after the sign-in thread and the analytics
  // sender have started; the TLS settings must already be final by then.
  const auto missing = folders_.root() / "missing-roots.pem";
  auto program = start({"--settings-version", "1", "--tls_config", "ca_certs=" + missing.string(),
                        "--log_to_stderr", "--log-level", "warn", "-v"});
  EXPECT_EQ(program->wait_exit(), 0);
  EXPECT_THAT(program->err(), HasSubstr("Failed to read CA certs: IOError(Os { code: 2, message: "
                                        "\"No such file or directory\" }). Will use system CA "
                                        "certs"));
  EXPECT_THAT(program->err(), HasSubstr("4.240.0"));
}

TEST_F(StartupProgram, TheExitSignalEndsItWithCode101) {
  auto program = start(start_args("13572468"));
  // An open connection keeps it from ending on its own while idle, which on
  // a busy machine may come before it sees the signal.
  local::testing::LineClient editor(port_of_line(program->read_stdout_line()));
  std::filesystem::create_directories(folders_.data_folder());
  write_file(folders_.data_folder() / "exit_signal", "");
  EXPECT_EQ(program->wait_exit(), 101);
}

TEST_F(StartupProgram, AFaultyConfigurationEndsItWithMinusOneWhenAskedTo) {
  std::filesystem::create_directories(folders_.config_folder());
  const auto file = folders_.config_folder() / "corvane_config.json";
  write_file(file, "{\"a\": 1,}");
  const auto modified = std::filesystem::last_write_time(file);
  auto strict = start({"--settings-version", "1"}, {{"FAIL_ON_FAULTY_CONFIG", "true"}});
  EXPECT_EQ(strict->wait_exit(), 255);
  EXPECT_EQ(strict->out(), "");
  // Only the exact word ends it; the faulty file is never written.
  for (const char* value : {"TRUE", "1", " true"}) {
    auto lenient = start({"--settings-version", "1"}, {{"FAIL_ON_FAULTY_CONFIG", value}});
    port_of_line(lenient->read_stdout_line());
  }
  EXPECT_EQ(read_file(file), "{\"a\": 1,}");
  EXPECT_EQ(std::filesystem::last_write_time(file), modified);
}

TEST_F(StartupProgram, AReaderThatHasGoneAwayDoesNotStopTheEngine) {
  auto merged = folders_.environment();
  Program program(start_args("24681357"), merged, /*close_stdout_reader=*/true);
  ASSERT_TRUE(testing::wait_until_exists(port_path("24681357"), test_support::kHangGuard));
  const std::string reply = read_file(port_path("24681357"));
  EXPECT_THAT(ask_is_enabled(port_of_line(reply + "\n")), HasSubstr("Success"));
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace orvel_endpoints

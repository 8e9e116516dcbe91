/*
 * Checks the exit-signal logic at three levels: ExitSignalWatch against tables of readings,
 * read_exit_signal_in against a scripted stat function covering each error path and its log line,
 * and the same reader against real files in a temporary folder.
 */
#include "shared/process_setup/exit_signal.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/log/log.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/temp_dir.h"

namespace process_setup::exit_signal {
namespace {

using platform::FileTime;
using State = ExitSignalState;

// kT1 and kT2 differ only in their second member, which is enough to make two Present readings
// unequal.
const FileTime kT1{1700000000, 5};
const FileTime kT2{1700000000, 6};

TEST(ExitSignalWatch, ChangesThatEndTheProcess) {
  struct Case {
    const char* name;
    State start;
    std::vector<State> readings;
    int exit_at;  // index of the reading that ends the process, -1 for never
  } cases[] = {
      {"no file, then created", State::absent(), {State::absent(), State::present(kT1)}, 1},
      {"file left alone", State::present(kT1), {State::present(kT1), State::present(kT1)}, -1},
      {"file touched", State::present(kT1), {State::present(kT1), State::present(kT2)}, 1},
      {"file deleted", State::present(kT1), {State::absent()}, 0},
      {"no file, never created", State::absent(), {State::absent(), State::absent()}, -1},
      // A failed reading of a file that is still there is no change.
      {"one failed reading",
       State::present(kT1),
       {State::unknown(), State::present(kT1), State::unknown()},
       -1},
      {"failed readings, then deleted",
       State::present(kT1),
       {State::unknown(), State::unknown(), State::absent()},
       2},
      {"failed readings while absent", State::absent(), {State::unknown(), State::absent()}, -1},
      // Unreadable at the start: the first known reading is the start state.
      {"unknown start, then steady",
       State::unknown(),
       {State::unknown(), State::present(kT1), State::present(kT1)},
       -1},
      {"unknown start, then touched",
       State::unknown(),
       {State::present(kT1), State::present(kT2)},
       1},
  };
  // Each case gets a fresh watch and feeds it its readings in order, recording the index of the
  // first change; the scan stops there, as the process would end.
  for (const auto& c : cases) {
    ExitSignalWatch watch(c.start);
    int exit_at = -1;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      if (watch.changed(c.readings[i])) {
        exit_at = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(exit_at, c.exit_at) << c.name;
  }
}

// Answers stat calls from a script of results.
struct ScriptedStat {
  // Each call takes the front result, so a case lists one result per expected stat call: one when
  // the first call fails, two otherwise.
  std::deque<std::expected<platform::FileStatus, std::error_code>> results;
  // Recorded so the test can check that every call used the folder joined with the file name.
  std::vector<std::filesystem::path> asked;
  std::expected<platform::FileStatus, std::error_code> operator()(const std::filesystem::path& p) {
    asked.push_back(p);
    auto r = results.front();
    results.pop_front();
    return r;
  }
};

std::unexpected<std::error_code> failure(std::errc e) {
  return std::unexpected(std::make_error_code(e));
}

TEST(ReadExitSignal, OnlyAMissingFileIsAbsentAndOnlyTheSecondFailureIsLogged) {
  test_support::CapturedLog log;

  platform::FileStatus status;
  // Both readings of a present file return kT2, which the Present state must carry.
  status.modified = kT2;
  const std::string path = "/data/Corvane/exit_signal";
  struct Case {
    const char* name;
    std::vector<std::expected<platform::FileStatus, std::error_code>> results;
    State expected;
    std::string logged;  // empty: nothing
  } cases[] = {
      {"missing", {failure(std::errc::no_such_file_or_directory)}, State::absent(), ""},
      {"missing folder", {failure(std::errc::not_a_directory)}, State::absent(), ""},
      {"unreadable", {failure(std::errc::permission_denied)}, State::unknown(), ""},
      {"present", {status, status}, State::present(kT2), ""},
      {"gone between the readings",
       {status, failure(std::errc::no_such_file_or_directory)},
       State::absent(),
       "ERROR process_setup::exit_signal Error reading metadata of " + path +
           " No such file or directory"},
      {"second reading fails",
       {status, failure(std::errc::io_error)},
       State::unknown(),
       "ERROR process_setup::exit_signal Error reading metadata of " + path +
           " Input/output error"},
  };
  for (const auto& c : cases) {
    // Counting lines first lets each case check only what it adds to the shared capture.
    std::size_t before = log.lines().size();
    ScriptedStat stat{{c.results.begin(), c.results.end()}, {}};
    // std::ref makes std::function call this stat object rather than a copy, so asked and results
    // can be seen afterwards.
    State got = read_exit_signal_in("/data/Corvane", std::ref(stat));
    EXPECT_EQ(got, c.expected) << c.name;
    // Neither of the one or two calls may use another path.
    for (const auto& p : stat.asked) EXPECT_EQ(p, path);
    auto lines_now = log.lines();
    if (c.logged.empty()) {
      EXPECT_EQ(lines_now.size(), before) << c.name;
    } else {
      ASSERT_EQ(lines_now.size(), before + 1) << c.name;
      EXPECT_EQ(lines_now.back(), c.logged);
    }
  }
}

// Uses the real file_status through the default argument.
TEST(ReadExitSignal, RealFiles) {
  test_support::TempDir temp("exit_signal");
  const auto& dir = temp.path();
  EXPECT_EQ(read_exit_signal_in(dir), State::absent());
  // A path under a missing folder also fails as not-found, so it reads as Absent.
  EXPECT_EQ(read_exit_signal_in(dir / "no such folder"), State::absent());
  test_support::write_file(dir / "exit_signal", "x");
  State first = read_exit_signal_in(dir);
  ASSERT_EQ(first.kind, State::Kind::Present);
  // Two readings of an untouched file are equal, so an idle watcher never fires.
  EXPECT_EQ(read_exit_signal_in(dir), first);
  auto file = dir / "exit_signal";
  // The write time is moved by a whole second, so the touched time surely differs from first.
  std::filesystem::last_write_time(
      file, std::filesystem::last_write_time(file) + std::chrono::seconds(1));
  State touched = read_exit_signal_in(dir);
  ExitSignalWatch watch(first);
  EXPECT_TRUE(watch.changed(touched));
}

}  // namespace
}  // namespace process_setup::exit_signal

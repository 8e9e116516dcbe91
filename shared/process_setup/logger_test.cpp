/*
 * Tests the log line format, how log file names are derived, the rotation done by the rotating
 * file writer, and the process logger that sends each line to the log buffer and to a rotating
 * file. setup_process runs inside EXPECT_EXIT child processes, since a second install panics. The
 * parent then checks the child's stderr and the file the child left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>

#include "base/panic/panic.h"
#include "base/test_support/fifo.h"
#include "base/test_support/temp_dir.h"
#include "base/text/utf8.h"
#include "shared/process_setup/log_line.h"
#include "shared/process_setup/rotating_file.h"
#include "shared/process_setup/setup.h"

namespace process_setup {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Splits at newlines; a final newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Sorted, since directory_iterator yields entries in no set order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class Logger : public ::testing::Test {
 protected:
  test_support::TempDir temp_{"process_setup"};
  // Valid because temp_ is declared, and so constructed, before this reference.
  const fs::path& dir_ = temp_.path();
};

logging::Record record(logging::Level level, std::string_view module, std::string_view message) {
  // The module string fills two fields; the file and line are fixed values.
  return logging::Record{level, module, module, "file.cpp", 1, message};
}

// The line form for this test program, with any time stamp.
const char* kLinePattern =
    "\\[[0-9]{4}-[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2} shared_process_setup_test ";

TEST(LogLine, HasTheFixedForm) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 2025, and month 1 prints as 02.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(log_line(t, "Corvane-dive-local", logging::Level::Info, "hello"),
            "[2025-02-04:09:05:03 Corvane-dive-local INFO] hello");
  // An empty exe name leaves two spaces before the level.
  EXPECT_EQ(log_line(t, "", logging::Level::Warn, "x"), "[2025-02-04:09:05:03  WARN] x");
  t.tm_hour = 23;
  // An empty message still leaves the space after "]".
  EXPECT_EQ(log_line(t, "p", logging::Level::Trace, ""), "[2025-02-04:23:05:03 p TRACE] ");
  // The name is the file name of the running test binary.
  EXPECT_EQ(executable_name(), "shared_process_setup_test");
}

TEST(LogFileNames, DeriveBaseAndSuffixFromThePath) {
  struct Case {
    const char* path;
    const char* active;
    const char* rotated;
  };
  // The active name inserts "_rCURRENT", and a rotated one inserts "_r" with the number padded to
  // five digits, before the last extension. "log" stands in where there is no base name or no
  // extension, and for a name that is not valid UTF-8. A leading dot stays in the base, a trailing
  // dot keeps an empty extension, and "/logs/" takes "logs" as its base.
  const Case cases[] = {
      {"/logs/engine.log", "/logs/engine_rCURRENT.log", "/logs/engine_r00003.log"},
      {"/logs/engine", "/logs/engine_rCURRENT.log", "/logs/engine_r00003.log"},
      {"/logs/.engine", "/logs/.engine_rCURRENT.log", "/logs/.engine_r00003.log"},
      {"/logs/engine.", "/logs/engine_rCURRENT.", "/logs/engine_r00003."},
      {"/logs/a.b.txt", "/logs/a.b_rCURRENT.txt", "/logs/a.b_r00003.txt"},
      {"/logs/bad\xFF.t\xFF", "/logs/log_rCURRENT.log", "/logs/log_r00003.log"},
      {"/logs/", "/logs_rCURRENT.log", "/logs_r00003.log"},
      {"/", "/log_rCURRENT.log", "/log_r00003.log"},
      {"engine.log", "engine_rCURRENT.log", "engine_r00003.log"},
  };
  for (const auto& c : cases) {
    auto names = log_file_names(c.path);
    EXPECT_EQ(names.active(), fs::path(c.active)) << c.path;
    EXPECT_EQ(names.rotated(3), fs::path(c.rotated)) << c.path;
  }
  // Numbers wider than five digits print in full.
  EXPECT_EQ(log_file_names("/l/x.log").rotated(123456).filename(), "x_r123456.log");
}

// The active file as the writer makes it, or a FIFO there whose reader the
// user runs (a thread of the test): the log's path is the user's to choose.
TEST_F(Logger, RotatingFileWritesThePrefixedLine) {
  // A file line is the level, then the module in brackets ("<unnamed>" for an empty one), then the
  // message as given.
  const std::string lines =
      "INFO [Corvane_dive_local] [t exe INFO] hello\nERROR [<unnamed>] [t exe ERROR] bye\n";
  for (const bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "a FIFO with a reader" : "a file");
    const fs::path folder = dir_ / (piped ? "piped" : "file");
    fs::create_directories(folder);
    std::optional<test_support::FifoReader> reader;
    // The reader opens the FIFO before the writer's first line, since opening a FIFO for writing
    // waits for a reader.
    if (piped) reader.emplace(folder / "engine_rCURRENT.log");
    auto writer = RotatingFileWriter::start(log_file_names(folder / "engine.log"));
    ASSERT_TRUE(writer);
    if (!piped) {
      EXPECT_TRUE(names_in(folder).empty()) << "the active file is opened at the first line";
    }
    (*writer)->log(record(logging::Level::Info, "Corvane_dive_local", "[t exe INFO] hello"));
    (*writer)->log(record(logging::Level::Error, "", "[t exe ERROR] bye"));
    if (piped) {
      // The reader runs on another thread, so the test waits until it has everything.
      EXPECT_TRUE(reader->wait_for(lines)) << reader->received();
      EXPECT_EQ(reader->received(), lines);
    } else {
      EXPECT_EQ(read_file(folder / "engine_rCURRENT.log"), lines);
    }
  }
}

TEST_F(Logger, RotationNumbersFilesAndKeepsTheNewestTen) {
  auto names = log_file_names(dir_ / "engine.log");
  const std::string line(40, 'x');  // "INFO [m] " + 40 + "\n" = 50 bytes
  auto write_lines = [&](int count) {
    // Each call makes a new writer with a 120-byte threshold and ten kept files, and that writer
    // is destroyed when the lambda returns.
    auto writer = RotatingFileWriter::start(names, 120, 10);
    ASSERT_TRUE(writer);
    for (int i = 0; i < count; ++i) (*writer)->log(record(logging::Level::Info, "m", line));
  };
  // Every third line passes the threshold of 120 bytes.
  write_lines(9);
  EXPECT_THAT(names_in(dir_),
              ElementsAre("engine_r00000.log", "engine_r00001.log", "engine_r00002.log"));
  write_lines(1);
  // One more line opens a new active file.
  EXPECT_EQ(read_file(dir_ / "engine_rCURRENT.log").size(), 50u);
  // A later writer continues the active file and the numbering.
  write_lines(2);
  EXPECT_THAT(names_in(dir_), ElementsAre("engine_r00000.log", "engine_r00001.log",
                                          "engine_r00002.log", "engine_r00003.log"));
  EXPECT_EQ(read_file(dir_ / "engine_r00003.log").size(), 150u);
  // Thirty lines make ten rotations, r00004 to r00013; keeping ten deletes r00000 to r00003.
  write_lines(30);
  auto names_now = names_in(dir_);
  ASSERT_EQ(names_now.size(), 10u) << "rotated files beyond ten are deleted";
  EXPECT_EQ(names_now.front(), "engine_r00004.log");
  EXPECT_EQ(names_now.back(), "engine_r00013.log");
}

TEST_F(Logger, StartFailsWhenTheFolderIsAFile) {
  write_file(dir_ / "file", "x");
  // A folder cannot exist under a regular file, so start returns no writer.
  EXPECT_FALSE(RotatingFileWriter::start(log_file_names(dir_ / "file" / "engine.log")));
}

TEST_F(Logger, OutputsGetTheLinesThatPassTheFilter) {
  auto buffer = log_buffer::create_log_buffer();
  auto built = build_process_logger(buffer, logging::Level::Debug, dir_ / "logs" / "e.log", false);
  EXPECT_EQ(built.level, logging::Level::Debug);
  EXPECT_TRUE(built.logger->enabled(logging::Level::Debug, "x"));
  EXPECT_FALSE(built.logger->enabled(logging::Level::Trace, "x"));
  built.logger->log(record(logging::Level::Info, "Corvane_dive_local", "hello"));
  // Trace is below the Debug filter, so neither output gets it.
  built.logger->log(record(logging::Level::Trace, "m", "too detailed"));

  auto lines = buffer->get_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kLinePattern) + "INFO\\] hello"));
  // The file holds the same rendered line as the buffer, after the level and module.
  EXPECT_EQ(read_file(dir_ / "logs" / "e_rCURRENT.log"),
            "INFO [Corvane_dive_local] " + lines[0] + "\n");
}

// Whatever bytes a message quotes, every output gets valid UTF-8: a GetLogs
// reply of the buffer can always be written.
TEST_F(Logger, MalformedBytesReachEveryOutputEscaped) {
  auto buffer = log_buffer::create_log_buffer();
  auto built = build_process_logger(buffer, logging::Level::Info, dir_ / "logs" / "e.log", false);
  built.logger->log(record(logging::Level::Error, "m", "type text/x\xE2\x82 next\xC2\x85line"));

  auto lines = buffer->get_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Each stray byte becomes a \x{..} escape, and the buffer and the file get the same escaped
  // line.
  EXPECT_THAT(lines[0], ::testing::EndsWith("ERROR] type text/x\\x{e2}\\x{82} next\\u{85}line"));
  EXPECT_TRUE(text::is_valid_utf8(lines[0]));
  EXPECT_EQ(read_file(dir_ / "logs" / "e_rCURRENT.log"), "ERROR [m] " + lines[0] + "\n");
}

TEST_F(Logger, LevelOffWritesNothingAnywhereButStillMakesTheFolder) {
  auto buffer = log_buffer::create_log_buffer();
  auto built = build_process_logger(buffer, logging::Level::Off, dir_ / "off" / "e.log", true);
  EXPECT_FALSE(built.logger->enabled(logging::Level::Error, "x"));
  built.logger->log(record(logging::Level::Error, "m", "nothing"));
  // The log folder is made even though nothing will be written in it.
  EXPECT_TRUE(fs::is_directory(dir_ / "off"));
  EXPECT_TRUE(names_in(dir_ / "off").empty());
  EXPECT_TRUE(buffer->get_log_lines().empty());
}

TEST_F(Logger, DefaultLevelIsInfoAndNoPathMeansNoFile) {
  auto buffer = log_buffer::create_log_buffer();
  // No level means Info, and no path leaves the buffer as the only output.
  auto built = build_process_logger(buffer, std::nullopt, std::nullopt, false);
  EXPECT_EQ(built.level, logging::Level::Info);
  built.logger->log(record(logging::Level::Debug, "m", "hidden"));
  built.logger->log(record(logging::Level::Warn, "m", "shown"));
  EXPECT_EQ(buffer->get_log_lines().size(), 1u);
  // Nothing is created in the temporary folder.
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(Logger, SetupInstallsTheLoggerOnceWithItsBannerOnEveryOutput) {
  auto log_path = dir_ / "setup" / "engine.log";
  // The block runs in a child process, so the logger it installs stays out of this one. _Exit
  // skips exit handlers, and its code tells the parent whether the buffer held two lines and the
  // second setup panicked.
  EXPECT_EXIT(
      {
        auto buffer = log_buffer::create_log_buffer();
        setup_process(buffer, logging::Level::Info, log_path, true);
        CV_INFO("Corvane_dive_local", "hello");
        CV_DEBUG("Corvane_dive_local", "hidden");
        auto lines = buffer->get_log_lines();
        bool twice_panics = false;
        try {
          setup_process(buffer, logging::Level::Info, std::nullopt, false);
        } catch (const panic_support::PanicException&) {
          twice_panics = true;
        }
        std::_Exit(lines.size() == 2 && twice_panics ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^[^\n]*shared_process_setup_test INFO\\] \n============ Corvane process /[^\n]*"
      "shared_process_setup_test \\([0-9]+\\) started ============\n"
      "\\[[^\n]* shared_process_setup_test INFO\\] hello\n");
  // The banner message begins with a newline, so in the file it spans two lines; hello makes
  // three, and the Debug line is filtered out.
  auto lines = lines_of(read_file(dir_ / "setup" / "engine_rCURRENT.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              MatchesRegex("INFO \\[process_setup\\] " + std::string(kLinePattern) + "INFO\\] "));
  EXPECT_THAT(lines[1], ::testing::StartsWith("============ Corvane process /"));
  EXPECT_THAT(lines[2], MatchesRegex("INFO \\[Corvane_dive_local\\] " + std::string(kLinePattern) +
                                     "INFO\\] hello"));
}

TEST_F(Logger, WarnLevelHasNoBanner) {
  // At Warn the Info banner is filtered out, so stderr holds only the warning.
  EXPECT_EXIT(
      {
        auto buffer = log_buffer::create_log_buffer();
        setup_process(buffer, logging::Level::Warn, std::nullopt, true);
        CV_WARN("x", "only this");
        std::_Exit(buffer->get_log_lines().size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^\\[[^\n]* WARN\\] only this\n$");
}

}  // namespace
}  // namespace process_setup

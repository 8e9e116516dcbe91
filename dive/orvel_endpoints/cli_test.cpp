/*
 * Tests the command line two ways. The program tests run the built program in folders of their own
 * and compare its exit code and both output streams with exact texts; refusals are built by
 * refusal, so the whole usage tail is matched. Every accepted case carries -v or --version, so the
 * run prints the version on standard error and ends with code 0. The record tests call
 * parse_command_line directly and compare the CommandLine records it returns.
 */
#include "dive/orvel_endpoints/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints {
namespace {

using ::testing::HasSubstr;

// Runs the built program with `args` in folders of its own and collects both
// output streams.
test_support::RunResult run_program(const std::vector<std::string>& args) {
  // A run with no exit code gets -1, which no case expects.
  testing::ProgramFolders folders;
  testing::Program program(args, folders.environment());
  auto code = program.wait_exit();
  return {program.out(), program.err(), code.value_or(-1)};
}

// The tail that refused appends after the message, so every refusal is compared whole.
const std::string kUsageTail =
    "\n\nUsage: Corvane-dive-local [OPTIONS] --settings-version <settings-version>\n"
    "Run with --help for the list of options.\n";

std::string refusal(const std::string& message) {
  return "error: " + message + kUsageTail;
}

TEST(CommandLineProgram, AcceptsAndRefusesWithExactMessagesAndCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The version line the program prints, expected on standard error.
  const std::string version = "4.240.0\n";
  const std::string level_message =
      "attempted to convert a string that doesn't match an existing log level";
  const Case cases[] = {
      // Version: long form "version" and short "v"; the name itself is unknown.
      {{"--version", "--settings-version", "1"}, 0, version},
      {{"-v", "--settings-version", "1"}, 0, version},
      {{"--settings-version", "1", "--show-version"},
       1,
       refusal("unknown option '--show-version'")},
      {{"--version"},
       1,
       refusal("the required option '--settings-version <settings-version>' was not given")},
      {{}, 1, refusal("the required option '--settings-version <settings-version>' was not given")},
      // Underscore spellings only.
      {{"--settings-version", "1", "--log_to_stderr", "-v"}, 0, version},
      {{"--settings-version", "1", "--log-to-stderr", "-v"},
       1,
       refusal("unknown option '--log-to-stderr'")},
      {{"--settings-version", "1", "--tls_config", "insecure=true", "-v"}, 0, version},
      {{"--settings-version", "1", "--tls-config", "insecure=true"},
       1,
       refusal("unknown option '--tls-config'")},
      // Repeated and value-less tls_config.
      {{"--settings-version", "1", "--tls_config", "--tls_config", "ca_certs=/x.pem",
        "--tls_config=insecure=true", "-v"},
       0,
       version},
      {{"-v", "--settings-version", "1", "--tls_config"}, 0, version},
      // Level names in any case.
      {{"--settings-version", "1", "--log-level", "TRACE", "-v"}, 0, version},
      {{"--settings-version", "1", "--log-level", "Off", "-v"}, 0, version},
      {{"--settings-version", "1", "--log-level=wArN", "-v"}, 0, version},
      {{"--settings-version", "1", "--log-level", "verbose"},
       1,
       refusal("invalid value 'verbose' for '--log-level <log-level>': " + level_message)},
      // Settings version checks.
      {{"--settings-version", "+7", "-v"}, 0, version},
      {{"--settings-version", "4294967295", "-v"}, 0, version},
      {{"--settings-version", "4294967296", "-v"},
       1,
       refusal("invalid value '4294967296' for '--settings-version <settings-version>': "
               "number too large to fit in target type")},
      {{"--settings-version="},
       1,
       refusal("invalid value '' for '--settings-version <settings-version>': "
               "cannot parse integer from empty string")},
      {{"--settings-version", "+"},
       1,
       refusal("invalid value '+' for '--settings-version <settings-version>': "
               "invalid digit found in string")},
      {{"--settings-version", "-"},
       1,
       refusal("invalid value '-' for '--settings-version <settings-version>': "
               "invalid digit found in string")},
      {{"--settings-version=-1"},
       1,
       refusal("invalid value '-1' for '--settings-version <settings-version>': "
               "invalid digit found in string")},
      {{"--settings-version", "12a"},
       1,
       refusal("invalid value '12a' for '--settings-version <settings-version>': "
               "invalid digit found in string")},
      {{"--settings-version"},
       1,
       refusal("the option '--settings-version <settings-version>' needs a value")},
      // Missing values, repeated options, strays.
      {{"--settings-version", "1", "--client"},
       1,
       refusal("the option '--client <client>' needs a value")},
      {{"--settings-version", "1", "-l", "--greedy-orvel"},
       1,
       refusal("the option '--log-file-path <log-file-path>' needs a value")},
      {{"--settings-version", "1", "-v", "--version"},
       1,
       refusal("the option '--version' was given more than once")},
      {{"--settings-version", "1", "--check-support", "--check-support"},
       1,
       refusal("the option '--check-support' was given more than once")},
      {{"--settings-version", "1", "-c", "a", "--client", "b"},
       1,
       refusal("the option '--client <client>' was given more than once")},
      {{"--settings-version", "1", "--settings-version", "1"},
       1,
       refusal("the option '--settings-version <settings-version>' was given more than once")},
      {{"--settings-version", "1", "--version=yes"},
       1,
       refusal("the option '--version' takes no value (got 'yes')")},
      {{"--settings-version", "1", "stray"}, 1, refusal("unexpected argument 'stray'")},
      {{"--settings-version", "1", "-x"}, 1, refusal("unknown option '-x'")},
      {{"--settings-version", "1", "-V"}, 1, refusal("unknown option '-V'")},
      {{"--settings-version", "1", "--client", "\xFF"},
       1,
       refusal("the value of '--client <client>' is not valid UTF-8")},
      // Everything at once: the version goes first.
      {{"-c", "vim", "-m", "a=b", "-m", "c", "--settings-version", "3", "--greedy-orvel",
        "--check-support", "--settings", "s.json", "--log_to_stderr", "-v"},
       0,
       version},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The arguments joined, printed with any failure to tell the cases apart.
    for (const auto& a : c.args) shown += " " + a;
    auto run = run_program(c.args);
    EXPECT_EQ(run.exit_code, c.code) << shown;
    // Logging to standard error puts the start banner before the version.
    if (shown.find("--log_to_stderr") != std::string::npos && c.code == 0) {
      EXPECT_THAT(run.err, ::testing::EndsWith(c.err)) << shown;
    } else {
      EXPECT_EQ(run.err, c.err) << shown;
    }
    // No case, the version included, writes to standard output.
    EXPECT_EQ(run.out, "") << shown;
  }
}

// Help alone, without the required --settings-version, still succeeds, and its output must equal
// cli_help_text exactly, so the program and the library print the same text.
TEST(CommandLineProgram, HelpGoesToStandardOutputWithCodeZero) {
  for (const char* flag : {"--help", "-h"}) {
    auto run = run_program({flag});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, cli_help_text());
    EXPECT_THAT(run.out, ::testing::StartsWith("Corvane-dive-local 0.1.0\n"));
    // The short and long forms share one line, joined by a comma.
    EXPECT_THAT(run.out, HasSubstr("-l, --log-file-path <log-file-path>"));
    EXPECT_THAT(run.out, HasSubstr("Write log messages to this file"));
    EXPECT_THAT(run.out, HasSubstr("The log level (one of Trace, Debug, Info, Warn, Error)"));
    // An OptionalValue shows its placeholder in square brackets.
    EXPECT_THAT(run.out, HasSubstr("--tls_config [<tls-config>]"));
  }
}

// Prepends a program path because parse_command_line skips the first argument; on a refusal it
// shows the text and returns a default record, so the comparison that follows fails too.
CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "Corvane-dive-local");
  auto parsed = parse_command_line(args);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text);
  return parsed.value_or(CommandLine{});
}

TEST(CommandLineRecord, HoldsTheParsedValues) {
  // "-cvim" takes the rest of the cluster as the client, "+7" parses to 7, and the short and long
  // forms of client-metadata append to one list.
  auto line = parse({"-m", "a=b", "--client-metadata", "c=d", "--settings-version", "+7", "-cvim",
                     "--log-level", "Debug", "-l", "/logs/e.log", "--settings=/s.json",
                     "--greedy-orvel", "--check-support", "--log_to_stderr"});
  CommandLine expected;
  expected.client_metadata = {"a=b", "c=d"};
  expected.settings_version = 7;
  expected.client = "vim";
  expected.log_level = logging::Level::Debug;
  expected.log_file_path = "/logs/e.log";
  expected.settings = "/s.json";
  expected.greedy_orvel = true;
  expected.check_support = true;
  expected.log_to_stderr = true;
  EXPECT_EQ(line, expected);
  // Never given, so tls_config stays absent rather than empty.
  EXPECT_FALSE(line.tls_config.has_value());
  EXPECT_FALSE(line.show_version);
}

TEST(CommandLineRecord, TlsConfigIsAbsentEmptyOrTheValuesInOrder) {
  EXPECT_FALSE(parse({"--settings-version", "1"}).tls_config.has_value());
  EXPECT_EQ(parse({"--settings-version", "1", "--tls_config"}).tls_config,
            std::vector<std::string>{});
  // The following "--settings-version" is option-like, so it is not taken as the value and the
  // list stays empty.
  EXPECT_EQ(parse({"--tls_config", "--settings-version", "1"}).tls_config,
            std::vector<std::string>{});
  // The middle occurrence's next argument starts with "--", so it adds nothing; the other two add
  // their values in order.
  EXPECT_EQ(parse({"--tls_config", "insecure=true", "--tls_config", "--tls_config=ca_certs=/c",
                   "--settings-version", "1"})
                .tls_config,
            (std::vector<std::string>{"insecure=true", "ca_certs=/c"}));
}

TEST(CommandLineRecord, ValueFormsAndLevels) {
  // Both "-l=/a" and "-l/a" give the path "/a" from the rest of the argument.
  EXPECT_EQ(parse({"-l=/a", "--settings-version", "1"}).log_file_path, std::filesystem::path("/a"));
  EXPECT_EQ(parse({"-l/a", "--settings-version", "1"}).log_file_path, std::filesystem::path("/a"));
  // An empty next argument is not option-like, so it is taken as an empty client.
  EXPECT_EQ(parse({"-c", "", "--settings-version", "1"}).client, "");
  EXPECT_EQ(parse({"-vc", "x", "--settings-version", "1"}).client, "x");
  // The bounds 0 and UINT32_MAX both parse.
  EXPECT_EQ(parse({"--settings-version", "0"}).settings_version, 0u);
  EXPECT_EQ(parse({"--settings-version", "4294967295"}).settings_version, 4294967295u);
  // Level names match in any letter case.
  const std::pair<const char*, logging::Level> levels[] = {
      {"off", logging::Level::Off},     {"ERROR", logging::Level::Error},
      {"Warn", logging::Level::Warn},   {"info", logging::Level::Info},
      {"dEbUg", logging::Level::Debug}, {"TRACE", logging::Level::Trace},
  };
  for (const auto& [text, level] : levels) {
    EXPECT_EQ(parse({"--log-level", text, "--settings-version", "1"}).log_level, level);
  }
  // Two parses of one command line give equal records.
  std::vector<std::string> args = {"x", "--settings-version", "5", "-m", "k=v"};
  // The parser keeps no state between calls; the first argument is skipped as a path.
  EXPECT_EQ(parse_command_line(args).value(), parse_command_line(args).value());
}

}  // namespace
}  // namespace orvel_endpoints

// The developer tool tools/bpe, run as a subprocess of the built program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support/run.h"
#include "dive/orvel/test_util.h"

namespace orvel {
namespace {

// The tool with one option (or none) and `input` on its standard input.
test_support::RunResult run_tool(const std::string& option, const std::string& input) {
  std::vector<std::string> args;
  // An empty option passes no arguments, so the tool runs in its default mode, as the bad-byte
  // case below does.
  if (!option.empty()) args.push_back(option);
  return test_support::run_program(CORVANE_BIN_DIR "/bpe", args, input);
}

TEST(BpeTool, EncodesDecodesAndReportsBadInput) {
  auto plain = run_tool("--ordinary", "hello world");
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, "31373 995\n");

  // These ids decode, in the next case, to the input with its four-space indent as a tab and a
  // space after the last newline, so the --json ids are not the plain encoding of the input.
  auto layout = run_tool("--json", "def f(x):\n    return x\n");
  EXPECT_EQ(layout.exit_code, 0);
  EXPECT_EQ(layout.out,
            "{\"ids\":[4299,277,7,87,2599,198,197,7783,2124,198,220],\"last_word_start\":8}\n");

  // The ids are split by spaces, a comma and a newline, and all are accepted.
  auto decoded = run_tool("--decode", "4299 277,7 87 2599 198 197 7783 2124 198 220\n");
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.out, "def f(x):\n\treturn x\n ");

  const std::string source = test_util::read_file(CORVANE_TESTDATA_DIR "/sources/matrix.rs");
  // A whole source file must come back byte for byte from its ordinary ids.
  auto ids = run_tool("--ordinary", source);
  EXPECT_EQ(run_tool("--decode", ids.out).out, source);

  // Exit code 1 for an id the tool rejects, a non-numeric id or invalid UTF-8 input; exit code 2
  // for an unknown option.
  EXPECT_EQ(run_tool("--decode", "31373 50257").exit_code, 1);
  EXPECT_EQ(run_tool("--decode", "31373 nope").exit_code, 1);
  EXPECT_EQ(run_tool("", "bad \xff byte").exit_code, 1);
  EXPECT_EQ(run_tool("--bogus", "").exit_code, 2);
}

}  // namespace
}  // namespace orvel

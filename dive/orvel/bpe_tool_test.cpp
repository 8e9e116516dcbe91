// The developer tool tools/bpe, run as a subprocess of the built program.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "dive/orvel/test_util.h"

namespace orvel {
namespace {

struct ToolRun {
  int exit_code;
  std::string out;
};

ToolRun run_tool(const std::string& args, const std::string& input) {
  test_util::TempDir dir;
  auto in = dir.path() / "in";
  test_util::write_file(in, input);
  std::string command = CORVANE_BIN_DIR "/bpe " + args + " < '" + in.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(BpeTool, EncodesDecodesAndReportsBadInput) {
  ToolRun plain = run_tool("--ordinary", "hello world");
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, "31373 995\n");

  ToolRun layout = run_tool("--json", "def f(x):\n    return x\n");
  EXPECT_EQ(layout.exit_code, 0);
  EXPECT_EQ(layout.out,
            "{\"ids\":[4299,277,7,87,2599,198,197,7783,2124,198,220],\"last_word_start\":8}\n");

  ToolRun decoded = run_tool("--decode", "4299 277,7 87 2599 198 197 7783 2124 198 220\n");
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.out, "def f(x):\n\treturn x\n ");

  const std::string source = test_util::read_file(CORVANE_TESTDATA_DIR "/sources/matrix.rs");
  ToolRun ids = run_tool("--ordinary", source);
  EXPECT_EQ(run_tool("--decode", ids.out).out, source);

  EXPECT_EQ(run_tool("--decode", "31373 50257").exit_code, 1);
  EXPECT_EQ(run_tool("--decode", "31373 nope").exit_code, 1);
  EXPECT_EQ(run_tool("", "bad \xff byte").exit_code, 1);
  EXPECT_EQ(run_tool("--bogus", "").exit_code, 2);
}

}  // namespace
}  // namespace orvel

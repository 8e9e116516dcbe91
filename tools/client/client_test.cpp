#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dive/orvel_endpoints/local/test_support.h"

extern char** environ;

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

// Runs the client with `args`, feeding `input` on standard input.
Outcome run_client(std::vector<std::string> args, const std::string& input = "") {
  const std::string program = std::string(CORVANE_BIN_DIR) + "/corvane-local-client";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return outcome;
  }
  (void)::write(in[1], input.data(), input.size());
  ::close(in[1]);
  outcome.out = drain(out[0]);
  outcome.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

const std::string kEnabled =
    R"({"version":1,"kind":"IsEnabled","status":"Success","body":{"enabled":true,"message":null}})"
    "\n";

TEST(LocalClient, SendsOneLineAndPrintsTheReply) {
  orvel_endpoints::local::testing::TestServer server;
  const std::string port = std::to_string(server.port());
  const std::string request = R"({"version":1,"kind":"IsEnabled","body":{}})";

  Outcome given = run_client({port, request});
  EXPECT_EQ(given.exit_code, 0) << given.err;
  EXPECT_EQ(given.out, kEnabled);

  Outcome piped = run_client({port}, request + "\nignored second line\n");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, kEnabled);

  // Without the line feed the server answers when the client ends its side.
  Outcome bare = run_client({"--no-newline", port, request});
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(bare.out, kEnabled);

  Outcome garbage = run_client({port, "{"});
  EXPECT_EQ(garbage.exit_code, 0);
  EXPECT_EQ(
      garbage.out,
      R"({"version":0,"kind":"Unknown","status":"BadRequest","body":{"message":"Failed to parse json request"}})"
      "\n");
  EXPECT_TRUE(
      orvel_endpoints::local::testing::wait_until([&] { return server.connections() == 0; }));
}

TEST(LocalClient, ReportsFailuresWithItsExitCode) {
  const std::uint16_t unused = orvel_endpoints::local::testing::free_port_range(1);
  Outcome refused = run_client({std::to_string(unused), "{}"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << refused.err;

  Outcome no_port = run_client({"port"});
  EXPECT_EQ(no_port.exit_code, 2);
  EXPECT_NE(no_port.err.find("usage:"), std::string::npos);
}

}  // namespace

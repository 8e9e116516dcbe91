// The program under a hostile local client: connection storms, huge and
// forged lines, clients that connect once per request, bad settings files.
// Each runs the built program as a subprocess; memory is read from /proc.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/test_support/hang_guard.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints {
namespace {

using namespace std::chrono_literals;
using local::testing::LineClient;
using ::testing::HasSubstr;
using testing::Program;
using testing::ProgramFolders;

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kIsEnabled = R"({"version":1,"kind":"IsEnabled","body":{}})";
const std::string kBadRequest =
    R"({"version":0,"kind":"Unknown","status":"BadRequest","body":{"message":"Failed to parse json request"}})"
    "\n";

class HostileClient : public ::testing::Test {
 protected:
  // Started without a lock and without settings; `extra` is added to the arguments.
  std::unique_ptr<Program> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--settings-version", "1", "--greedy-orvel"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto program = std::make_unique<Program>(args, folders_.environment());
    const std::string line = program->read_stdout_line();
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(':') + 1)));
    return program;
  }

  std::size_t resident(const Program& program) const {
    auto bytes = test_support::resident_bytes(program.pid());
    EXPECT_TRUE(bytes);
    return bytes.value_or(0);
  }

  // The resident memory after the first request, which builds the route table.
  std::size_t footprint(const Program& program) {
    EXPECT_THAT(LineClient(port_).ask(kIsEnabled), HasSubstr("Success"));
    return resident(program);
  }

  ProgramFolders folders_;
  std::uint16_t port_ = 0;
};

TEST_F(HostileClient, AClientThatConnectsOncePerRequestKeepsTheEngineUntilTenSecondsAfterItsLast) {
  auto program = start();
  const auto until = testing::Clock::now() + 15s;
  int asked = 0;
  while (testing::Clock::now() < until) {
    ASSERT_THAT(LineClient(port_).ask(kIsEnabled), HasSubstr("Success")) << "request " << asked;
    ++asked;
    std::this_thread::sleep_for(300ms);
  }
  const auto last_closed = testing::Clock::now();
  EXPECT_EQ(program->wait_exit(), 0);
  const auto idle = program->ended_at() - last_closed;
  EXPECT_GE(idle, 10s);
  EXPECT_LE(idle, 13s);
}

// A non-blocking connect to 127.0.0.1:port.
int start_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return fd;
}

// Waits until every connect has completed; gives how many succeeded.
std::size_t connected(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  const auto deadline = testing::Clock::now() + limit;
  std::vector<bool> done(fds.size(), false);
  std::size_t succeeded = 0;
  std::size_t finished = 0;
  while (finished < fds.size() && testing::Clock::now() < deadline) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      pollfd entry{fds[i], POLLOUT, 0};
      if (::poll(&entry, 1, 0) != 1) continue;
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &error, &size);
      done[i] = true;
      ++finished;
      if (error == 0) ++succeeded;
    }
    std::this_thread::sleep_for(1ms);
  }
  return succeeded;
}

TEST_F(HostileClient, AStormOfConnectsIsQueuedWholeAndThoseOverTheCapAreClosed) {
  auto program = start();
  // An editor's connection, answered before the stop, holds one of the places:
  // however long the stop, the engine does not end on its own while idle.
  LineClient editor(port_);
  EXPECT_THAT(editor.ask(kIsEnabled), HasSubstr("Success"));
  // The engine accepts nothing while stopped: every connect waits in the
  // listen queue, which used to hold 100, so the rest stalled on SYN retries.
  ASSERT_EQ(::kill(program->pid(), SIGSTOP), 0);
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) fds.push_back(start_connect(port_));
  const std::size_t made = connected(fds, test_support::kHangGuard);
  ASSERT_EQ(::kill(program->pid(), SIGCONT), 0);
  EXPECT_EQ(made, fds.size());

  // 256 connections are served (the editor's among them), the others closed at once.
  int answered = 0;
  int closed = 0;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    platform::Socket socket(fd);
    (void)platform::set_receive_timeout(socket, 20s);
    (void)platform::send_all(socket, kIsEnabled + "\n");
    std::string reply;
    char buffer[512];
    for (;;) {
      auto n = platform::receive_some(socket, buffer);
      if (!n || *n == 0) break;
      reply.append(buffer, *n);
      if (reply.back() == '\n') break;
    }
    if (reply.find("Success") != std::string::npos) {
      ++answered;
      (void)socket.release();  // kept open until all are asked
    } else {
      ++closed;
    }
  }
  EXPECT_EQ(answered, 255);
  EXPECT_EQ(closed, 45);
  for (int fd : fds) ::close(fd);
  EXPECT_THAT(LineClient(port_).ask(kIsEnabled), HasSubstr("Success"));
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t lines_containing(const std::filesystem::path& file, std::string_view part) {
  const auto lines = lines_of(file);
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

// The sum of the numbers N of the lines "<before>N<after>" in `file`.
std::size_t counted(const std::filesystem::path& file, std::string_view before,
                    std::string_view after) {
  std::size_t sum = 0;
  for (const std::string& line : lines_of(file)) {
    const auto end = line.find(after);
    if (end == line.npos) continue;
    const auto start = line.rfind(before, end);
    if (start == line.npos) continue;
    sum += std::stoul(line.substr(start + before.size(), end - start - before.size()));
  }
  return sum;
}

TEST_F(HostileClient, HalfLinesThatStallCannotHoldTheConnectionPlaces) {
  const auto log_file = folders_.root() / "engine.log";
  auto program = start({"-l", log_file.string()});
  const auto log = folders_.root() / "engine_rCURRENT.log";
  // 300 clients each send half a request line and stop: 256 take every place.
  std::vector<platform::Socket> halves;
  for (int i = 0; i < 300; ++i) {
    auto socket = platform::connect_loopback(port_);
    ASSERT_TRUE(socket) << i;
    (void)platform::send_all(*socket, R"({"version":1,"kind":"IsEn)");
    halves.push_back(std::move(*socket));
  }
  // Each of them is closed, those past the cap at once, the others once
  // their line has stalled.
  std::vector<bool> ended(halves.size(), false);
  std::size_t ends = 0;
  const auto deadline = testing::Clock::now() + test_support::kHangGuard;
  while (ends < halves.size() && testing::Clock::now() < deadline) {
    for (std::size_t i = 0; i < halves.size(); ++i) {
      pollfd entry{halves[i].fd(), POLLIN, 0};
      if (ended[i] || ::poll(&entry, 1, 0) != 1) continue;
      char buffer[256];
      auto n = platform::receive_some(halves[i], buffer);
      ended[i] = !n || *n == 0;
      if (ended[i]) ++ends;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ends, halves.size());
  // The editor's next connection is answered.
  EXPECT_THAT(LineClient(port_).ask(kIsEnabled), HasSubstr("Success"));
  // Each connection is logged as stalled or as refused: the first of a burst
  // in full, the others in a count when the burst ends (the editor's line
  // above ends the stalls', its connection the refusals') and once a minute
  // while it lasts. Usually every place is taken before the first line
  // stalls: 256 stalls and 44 refused. An engine slowed down (a sanitizer on
  // a busy machine) may accept the last ones after the first stalls were
  // closed, so more stall and fewer, or none, are refused, in more bursts.
  const auto stalls = [&] {
    return lines_containing(log, "Closing the local connection from 127.0.0.1:") +
           counted(log, "Closed ", " more local connections stalled inside a request line");
  };
  const auto refused = [&] {
    return lines_containing(log, "Too many local connections (256 open)") +
           counted(log, "Closed ", " more local connections past the limit of 256");
  };
  EXPECT_TRUE(local::testing::wait_until([&] { return stalls() + refused() >= halves.size(); }));
  EXPECT_EQ(stalls() + refused(), halves.size());
  EXPECT_GE(stalls(), 256u);
  // The stalls are one burst: no whole line came between them.
  EXPECT_EQ(lines_containing(log, "Closing the local connection from 127.0.0.1:"), 1u);
}

TEST_F(HostileClient, HugeQuotedNamesNeitherPileUpInMemoryNorForgeLogLines) {
  const auto log_file = folders_.root() / "engine.log";
  auto program = start({"-l", log_file.string()});
  const std::size_t before = footprint(*program);
  {
    LineClient client(port_);
    const std::string huge =
        R"({"version":1,"kind":")" + std::string(8 * kMiB, 'k') + R"(","body":null})";
    for (int i = 0; i < 100; ++i) ASSERT_EQ(client.ask(huge), kBadRequest) << i;
    // A line feed in a name must not start a line of its own in the log.
    EXPECT_EQ(client.ask(R"({"version":1,"kind":"x\n[FORGED ERROR] y","body":null})"), kBadRequest);
    EXPECT_EQ(client.ask(R"({"version":1,"kind":{"\n[FORGED KEY]":null},"body":null})"),
              kBadRequest);
  }
  // Each line used to stay in the log buffer whole: 100 of them held 915 MB.
  const std::size_t after = resident(*program);
  if (test_support::kResidentMemoryIsMeasurable) {
    EXPECT_LT(after, before + 200 * kMiB);
  }
  std::cerr << "resident: " << before / kMiB << " MiB before, " << after / kMiB << " MiB after\n";

  const auto lines = lines_of(folders_.root() / "engine_rCURRENT.log");
  std::size_t cut = 0;
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
    // Only in the escaped form: a backslash and "n" before it.
    if (const auto at = line.find("[FORGED"); at != std::string::npos) {
      EXPECT_TRUE(at >= 2 && line.compare(at - 2, 2, "\\n") == 0) << line;
    }
    if (line.find("k`... (8388608 bytes)") != std::string::npos) ++cut;
  }
  EXPECT_EQ(cut, 100u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("FORGED") != l.npos; }),
            2);
}

TEST_F(HostileClient, LongLinesOfManyConnectionsStayWithinOneBudgetAndAreGivenBack) {
  auto program = start();
  // Open for the whole test, so that the engine does not end on its own while
  // the test waits for it.
  LineClient editor(port_);
  EXPECT_THAT(editor.ask(kIsEnabled), HasSubstr("Success"));
  const std::size_t before = resident(*program);
  // Thirty connections, each with a line just under the limit that it never ends.
  const std::string head = R"({"version":1,"kind":"IsEnabled","body":{"full_filename":")" +
                           std::string(16 * kMiB - 1024, 'a');
  std::vector<platform::Socket> clients;
  for (int i = 0; i < 30; ++i) {
    auto socket = platform::connect_loopback(port_);
    ASSERT_TRUE(socket);
    clients.push_back(std::move(*socket));
  }
  std::vector<std::thread> senders;
  for (auto& client : clients) {
    // Those over the budget are closed midway: their sends fail.
    senders.emplace_back([&client, &head] { (void)platform::send_all(client, head); });
  }
  for (auto& sender : senders) sender.join();
  std::this_thread::sleep_for(1s);  // what the system buffered reaches the engine
  // Thirty such lines used to take 972 MB.
  const std::size_t held = resident(*program);
  if (test_support::kResidentMemoryIsMeasurable) {
    EXPECT_LT(held, before + 400 * kMiB) << held / kMiB << " MiB";
  }

  // Ordinary requests are served meanwhile.
  EXPECT_THAT(editor.ask(kIsEnabled), HasSubstr("Success"));

  clients.clear();
  // The memory goes back to the system once the engine has read the ends,
  // where 497 MB used to stay. (The heap keeps a little per thread for reuse.)
  std::size_t after = resident(*program);
  if (test_support::kResidentMemoryIsMeasurable) {
    EXPECT_TRUE(local::testing::wait_until([&] {
      after = resident(*program);
      return after < before + 256 * kMiB;
    })) << after / kMiB
        << " MiB";
  }
  std::cerr << "resident: " << before / kMiB << " MiB before, " << held / kMiB << " MiB held, "
            << after / kMiB << " MiB after\n";
  EXPECT_THAT(editor.ask(kIsEnabled), HasSubstr("Success"));
}

TEST_F(HostileClient, AFailedStartSaysWhyOnStandardErrorInOneLineNamingTheFile) {
  const auto missing = folders_.root() / "missing.json";
  const auto giant = folders_.root() / "giant.json";
  { std::ofstream create(giant); }
  // A sparse file: 17 MiB that take no room.
  std::filesystem::resize_file(giant, 17 * kMiB);
  struct Case {
    std::filesystem::path file;
    std::string why;
  };
  // A folder and bytes that are not UTF-8 fail with the texts they always had.
  const auto folder = folders_.root() / "folder.json";
  std::filesystem::create_directories(folder);
  const auto latin1 = folders_.root() / "latin1.json";
  test_support::write_file(latin1, "{\"caf\xE9\": 1}");
  const Case cases[] = {
      {missing, "No such file or directory"},
      {giant, "is larger than 16777216 bytes (17825792 bytes)"},
      {folder, "\": Is a directory\n"},
      {latin1, "\": invalid utf-8 sequence of 1 bytes from index 5\n"},
  };
  for (const Case& c : cases) {
    Program program({"--settings-version", "1", "--greedy-orvel", "--settings", c.file.string()},
                    folders_.environment());
    EXPECT_EQ(program.wait_exit(), 101) << c.why;
    EXPECT_EQ(program.out(), "");
    const std::string& err = program.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, ::testing::StartsWith("thread 'main' panicked at "));
    EXPECT_THAT(err, HasSubstr("the settings file \"" + c.file.string() + "\""));
    EXPECT_THAT(err, HasSubstr(c.why));
  }
}

}  // namespace
}  // namespace orvel_endpoints

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "dive/orvel_endpoints/local/server.h"
#include "dive/orvel_endpoints/local/test_support.h"

namespace orvel_endpoints::local {
namespace {

using test_support::CapturedLog;
using testing::free_port_range;
using testing::LineClient;

// Another process that listens on `port` until the object goes away.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) {
    int ready[2];
    int stop[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(stop), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      auto socket = platform::listen_loopback(port, 1);
      const char status = socket ? 'y' : 'n';
      (void)::write(ready[1], &status, 1);
      char c;
      (void)::read(stop[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char status = 'n';
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(status, 'y') << "the other process could not listen on " << port;
  }
  ~ForeignListener() {
    ::close(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

TEST(PortSearch, SkipsPortsTakenHereAndByOtherProcessesWithoutLogging) {
  CapturedLog log;
  const std::uint16_t base = free_port_range(4);
  ForeignListener foreign(base);
  auto here = platform::listen_loopback(base + 1, 1);
  ASSERT_TRUE(here);
  ForeignListener foreign_again(base + 2);

  auto found = listen_on_first_free_port(base, 10, 100);
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->port, base + 3);
  EXPECT_EQ(platform::local_endpoint(found->socket)->port, base + 3);
  EXPECT_TRUE(log.records().empty());
}

TEST(PortSearch, AFullRangeIsAnInternalErrorNamingNoFreePort) {
  const std::uint16_t base = free_port_range(3);
  std::vector<platform::Socket> taken;
  for (int i = 0; i < 3; ++i) {
    auto s = platform::listen_loopback(static_cast<std::uint16_t>(base + i), 1);
    ASSERT_TRUE(s);
    taken.push_back(std::move(*s));
  }
  ServerSetup setup;
  setup.first_port = base;
  setup.port_candidates = 3;
  auto started = start_local_server_with(std::move(setup));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().debug(),
            "RoutingError { status: InternalError, body: {\"message\":\"NoFreePort\"} }");
  EXPECT_EQ((Error{ErrorKind::PortIsInUse, {}, 49152}).debug(), "PortIsInUse(49152)");
}

// Searches 1022 and 1023, which only privileged users may bind; gives what
// went wrong, or "ok".
std::string search_refused_ports() {
  CapturedLog log;
  auto found = listen_on_first_free_port(1022, 2, 1);
  if (found) return "found port " + std::to_string(found->port);
  if (found.error().debug() != "NoFreePort") return "error " + found.error().debug();
  auto logged = log.containing("Failed to listen on port 102");
  if (logged.size() != 2) return std::to_string(logged.size()) + " log records";
  if (logged[0].message != "Failed to listen on port 1022, Permission denied (os error 13)" ||
      logged[0].level != logging::Level::Error) {
    return "logged " + logged[0].message;
  }
  return "ok";
}

TEST(PortSearch, PortsTheSystemRefusesAreLoggedAndSkipped) {
  if (::geteuid() != 0) {
    EXPECT_EQ(search_refused_ports(), "ok");
    return;
  }
  // Privileged: search from a child process that has given up its rights.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    std::string outcome = "could not drop privileges";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) outcome = search_refused_ports();
    (void)::write(result[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string outcome;
  char buffer[256];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, n);
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(outcome, "ok");
}

// The ids of this process's threads whose (cut) name starts with `prefix`.
std::set<long> threads_named(std::string_view prefix) {
  std::set<long> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ids.insert(std::stol(task.path().filename().string()));
  }
  return ids;
}

// How often a thread gave up the processor of its own accord: each pause of
// the acceptor is one. The file is opened beforehand, since the test reads it
// while the process has no descriptor to spare.
class VoluntarySwitches {
 public:
  explicit VoluntarySwitches(long thread)
      : fd_(::open(("/proc/self/task/" + std::to_string(thread) + "/status").c_str(),
                   O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
  }
  ~VoluntarySwitches() {
    if (fd_ >= 0) ::close(fd_);
  }
  VoluntarySwitches(const VoluntarySwitches&) = delete;
  VoluntarySwitches& operator=(const VoluntarySwitches&) = delete;

  std::uint64_t count() const {
    char buffer[4096];
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer - 1, 0);
    if (n <= 0) {
      ADD_FAILURE() << "cannot read the acceptor's status";
      return 0;
    }
    buffer[n] = '\0';
    const std::string_view status(buffer, static_cast<std::size_t>(n));
    constexpr std::string_view kField = "\nvoluntary_ctxt_switches:";
    const auto at = status.find(kField);
    if (at == status.npos) {
      ADD_FAILURE() << "no switch count in the acceptor's status";
      return 0;
    }
    return std::strtoull(buffer + at + kField.size(), nullptr, 10);
  }

 private:
  int fd_;
};

TEST(Acceptor, ALastingAcceptFailureIsLoggedOnceWithItsCountAndRetriedAfterPauses) {
  CapturedLog log;
  // The thread names are cut to 15 bytes: handlers share this beginning.
  constexpr std::string_view kAcceptorName = "Local Connectio";
  const std::set<long> earlier = threads_named(kAcceptorName);
  testing::TestServer server(
      {}, [](ServerSetup& setup) { setup.accept_retry_pause = std::chrono::milliseconds(100); });
  long acceptor = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    for (long id : threads_named(kAcceptorName)) {
      if (!earlier.contains(id)) acceptor = id;
    }
    return acceptor != 0;
  }));
  const VoluntarySwitches acceptor_pauses(acceptor);
  // Use up every descriptor the process may have, keeping a client socket
  // made beforehand: connecting needs no new descriptor, accepting does.
  platform::Socket early(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(early.valid());
  // An accept that is already waiting took its descriptor before it began
  // to wait, so one connection may still get through: a primer spends it.
  platform::Socket primer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(primer.valid());
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::dup(early.fd());
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto began = std::chrono::steady_clock::now();
  const int primed = ::connect(primer.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int connected = ::connect(early.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  const bool failed = log.wait_for("Error accepting connection");
  // Several attempts, each of which used to write a line. Each further
  // attempt ends in a pause; the margin covers a wait for the log's lock or
  // the allocator's around the first line. The count may still be 0 here: on
  // a busy machine the connections can be queued before the acceptor first
  // waits, so its first accept fails without a pause.
  const std::uint64_t switches = acceptor_pauses.count();
  EXPECT_TRUE(testing::wait_until([&] { return acceptor_pauses.count() >= switches + 6; }));
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_EQ(primed, 0);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(log.wait_for("more failures")) << ::testing::PrintToString(log.lines());
  const auto elapsed = std::chrono::steady_clock::now() - began;

  auto failures = log.containing("Error accepting connection");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].message, "Error accepting connection Too many open files (os error 24)");
  EXPECT_EQ(failures[0].level, logging::Level::Error);
  unsigned long more = 0;
  ASSERT_EQ(std::sscanf(failures[1].message.c_str(), "Error accepting connection: %lu more", &more),
            1)
      << failures[1].message;
  EXPECT_THAT(failures[1].message,
              ::testing::EndsWith(", the last: Too many open files (os error 24)"));
  // Several attempts, a pause between each two: no busy loop.
  EXPECT_GE(more, 2u);
  EXPECT_LE(more, static_cast<unsigned long>(elapsed / std::chrono::milliseconds(100)));

  // Once descriptors are free again, the waiting connection is served.
  platform::Socket& socket = early;
  ASSERT_TRUE(platform::send_all(socket, R"({"version":5,"kind":"IsEnabled","body":{}})"
                                         "\n"));
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos) {
    auto n = platform::receive_some(socket, buffer);
    ASSERT_TRUE(n && *n > 0);
    reply.append(buffer, *n);
  }
  EXPECT_EQ(
      reply,
      R"({"version":5,"kind":"IsEnabled","status":"Success","body":{"enabled":true,"message":null}})"
      "\n");
}

}  // namespace
}  // namespace orvel_endpoints::local

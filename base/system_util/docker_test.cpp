/*
 * Tests ping_docker_engine against a small HTTP server on a Unix socket in a temporary directory.
 * A 200 answer gives true, and its request line names the API version's ping path. A 500, a
 * missing path, a plain file and a silent server all give false. The server accepts one connection
 * on its own thread and reads until the blank line that ends the request head. It then sends its
 * answer, or waits for the client to hang up.
 */
#include "base/system_util/docker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/test_support/temp_dir.h"

namespace system_util {
namespace {

// A one-connection HTTP server on a Unix socket: reads the request head and
// sends `answer`; with an empty answer it stays silent until the client hangs up.
class UnixSocketServer {
 public:
  UnixSocketServer(std::filesystem::path path, std::string answer)
      : path_(std::move(path)), answer_(std::move(answer)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address{} zeroed sun_path, and copying at most its size minus one keeps the path terminated;
    // a longer path would be cut short.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    // The thread starts only after bind and listen, so the client's connect finds a listening
    // socket even before accept runs.
    thread_ = std::thread([this] { serve(); });
  }
  // Joining waits for serve, which returns after its one connection; a silent server returns only
  // once the client gives up at its time-out.
  ~UnixSocketServer() {
    thread_.join();
    close(listener_);
  }
  // The request head as received, once the server has answered.
  const std::string& request() {
    thread_.join();
    // A no-op thread replaces the joined one, so the destructor and a second call each still have
    // a joinable thread.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    char buffer[1024];
    // Reads until the blank line ends the request head; a closed or failed receive ends the loop
    // early.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test process.
    if (!answer_.empty()) {
      (void)send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    } else {
      // The silent server drains until recv returns zero or fails, which happens when the client
      // closes after its time-out.
      while (recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
    }
    close(connection);
  }

  std::filesystem::path path_;
  std::string answer_;
  int listener_ = -1;
  std::string request_;
  std::thread thread_;
};

TEST(DockerPing, AnEngineThatAnswersOkIsRunningAndIsAskedForThePingOfItsApiVersion) {
  test_support::TempDir dir("docker");
  UnixSocketServer engine(dir / "docker.sock",
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nApi-Version: 1.43\r\n\r\nOK");
  EXPECT_TRUE(ping_docker_engine((dir / "docker.sock").string(), std::chrono::seconds(30)));
  EXPECT_TRUE(engine.request().starts_with("GET /v1.43/_ping HTTP/1.1\r\n")) << engine.request();
}

TEST(DockerPing, AnErrorStatusAMissingSocketOrSilenceIsNotRunning) {
  test_support::TempDir dir("docker");
  {
    UnixSocketServer engine(dir / "error.sock",
                            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(ping_docker_engine((dir / "error.sock").string(), std::chrono::seconds(30)));
  }
  // No server was created at this path, so the connection fails.
  EXPECT_FALSE(ping_docker_engine((dir / "missing.sock").string(), std::chrono::seconds(30)));
  // A plain file where the socket should be.
  test_support::write_file(dir / "file.sock", "");
  EXPECT_FALSE(ping_docker_engine((dir / "file.sock").string(), std::chrono::seconds(30)));
  {
    // Silence ends with the time-out, whatever its length.
    UnixSocketServer engine(dir / "silent.sock", "");
    // A short time-out keeps the test fast; the server never answers, so only the time-out ends
    // the ping.
    EXPECT_FALSE(
        ping_docker_engine((dir / "silent.sock").string(), std::chrono::milliseconds(200)));
  }
}

}  // namespace
}  // namespace system_util

// Sends one request line to a local server on 127.0.0.1 and prints the reply
// line. For trying the protocol by hand and for tests.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/socket.h"

namespace {

// Printed to standard output for --help with exit code 0, and after a problem line on standard
// error with exit code 2.
constexpr const char* kUsage =
    "usage: corvane-local-client [--no-newline] [--timeout-ms N] PORT [LINE]\n"
    "Sends LINE (without it, the first line of standard input) to 127.0.0.1:PORT\n"
    "followed by a line feed, and prints the reply line.\n"
    "  --no-newline    send LINE without the line feed\n"
    "  --timeout-ms N  give up waiting for the reply after N milliseconds (30000)\n";

// True only when the whole text is a number that fits T: from_chars rejects a leading '+', spaces,
// trailing text and out-of-range values, so "70000" fails for a 16-bit port.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int usage(const char* problem) {
  std::fprintf(stderr, "corvane-local-client: %s\n%s", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool newline = true;
  long timeout_ms = 30'000;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--no-newline") {
      newline = false;
    } else if (arg == "--timeout-ms") {
      // The pre-increment consumes the value. A missing value, non-numeric text or a negative
      // number such as "-5" (which parses as a long) is a usage error.
      if (++i == argc || !parse_number(argv[i], timeout_ms) || timeout_ms < 0) {
        return usage("--timeout-ms needs a number of milliseconds");
      }
    } else {
      // Everything else is positional, unknown dash options included, so "--foo" is taken as PORT
      // and then fails the port check.
      positional.push_back(arg);
    }
  }
  std::uint16_t port = 0;
  if (positional.empty() || positional.size() > 2) return usage("expected PORT and LINE");
  // Zero parses as a number, so it is rejected separately.
  if (!parse_number(positional[0], port) || port == 0) return usage("PORT must be 1 to 65535");
  std::string line;
  if (positional.size() == 2) {
    line = positional[1];
  } else if (!std::getline(std::cin, line)) {
    return usage("no LINE given and nothing on standard input");
  }
  if (newline) line += '\n';

  auto socket = platform::connect_loopback(port);
  if (!socket) {
    std::fprintf(stderr, "corvane-local-client: cannot connect to 127.0.0.1:%u: %s\n", port,
                 socket.error().text().c_str());
    return 1;
  }
  (void)platform::set_receive_timeout(*socket, std::chrono::milliseconds(timeout_ms));
  if (auto sent = platform::send_all(*socket, line); !sent) {
    std::fprintf(stderr, "corvane-local-client: cannot send: %s\n", sent.error().text().c_str());
    return 1;
  }
  // Ending our side tells the server that no more lines come.
  platform::shutdown_send(*socket);

  std::string reply;
  char buffer[65536];
  // Reads until a line feed arrives or the server closes its side (zero bytes). A receive error
  // ends the program with exit code 1.
  while (reply.find('\n') == std::string::npos) {
    auto n = platform::receive_some(*socket, buffer);
    if (!n) {
      std::fprintf(stderr, "corvane-local-client: no reply: %s\n", n.error().text().c_str());
      return 1;
    }
    if (*n == 0) break;
    reply.append(buffer, *n);
  }
  if (reply.empty()) {
    std::fputs("corvane-local-client: the server closed the connection without a reply\n", stderr);
    return 1;
  }
  const auto end = reply.find('\n');
  // Only the text up to the first line feed is printed, followed by one line feed. A reply that
  // ends without a feed is printed whole.
  std::fwrite(reply.data(), 1, end == std::string::npos ? reply.size() : end, stdout);
  std::fputc('\n', stdout);
  return 0;
}

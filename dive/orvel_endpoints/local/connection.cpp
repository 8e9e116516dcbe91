#include <string>

#include "base/log/log.h"
#include "dive/orvel_endpoints/local/line_reader.h"
#include "dive/orvel_endpoints/local/server.h"
#include "shared/request_chaining/framed_route.h"
#include "shared/request_chaining/reply.h"

namespace orvel_endpoints::local {
namespace {

using request_chaining::RequestKind;
using request_chaining::RoutingStatus;

constexpr const char* kParseFailure = "Failed to parse json request";
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

std::string bad_request_reply() {
  auto error =
      request_chaining::routing_error_with_message(RoutingStatus::BadRequest, kParseFailure);
  return request_chaining::reply_line(0, RequestKind::Unknown, error.status, error.body);
}

// Counts the connection from the thread's first action to its end, however
// the thread ends.
class CountedConnection {
 public:
  explicit CountedConnection(std::atomic<std::uint64_t>& count) : count_(count) {
    count_.fetch_add(1);
  }
  ~CountedConnection() { count_.fetch_sub(1); }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

 private:
  std::atomic<std::uint64_t>& count_;
};

}  // namespace

std::string answer_request_line(std::string_view line, const request_chaining::RouteTable& routes) {
  auto request = request_chaining::parse_request(line);
  if (!request) {
    CV_ERROR(request_chaining::kRoutingTarget, "{}", request.error().debug());
    return bad_request_reply();
  }
  request_chaining::Route* route = routes.find(request->kind);
  if (route == nullptr) {
    return request_chaining::reply_line(
        request->version, request->kind, RoutingStatus::NoRoute,
        request_chaining::make_message_reply(
            std::string("No route found for ") +
            std::string(request_chaining::kind_name(request->kind))));
  }
  auto result = route->handle(request->version, request->body);
  if (result) {
    return request_chaining::reply_line(request->version, request->kind, RoutingStatus::Success,
                                        *result);
  }
  CV_ERROR(request_chaining::kRoutingTarget, "{}", result.error().debug());
  return request_chaining::reply_line(request->version, request->kind, result.error().status,
                                      result.error().body);
}

void handle_local_connection(platform::Socket accepted, const platform::Endpoint& peer,
                             std::shared_ptr<const ServerSetup> setup) {
  CountedConnection counted(*setup->connection_count);
  // Declared after the count, so that the socket is closed before the count drops.
  platform::Socket socket = std::move(accepted);
  if (auto timeout = platform::set_send_timeout(socket, setup->write_timeout); !timeout) {
    CV_WARN(kServerTarget, "Failed to set a send timeout on {} {}", peer.to_string(),
            timeout.error().text());
  }
  LineReader reader(socket, setup->max_line_bytes);
  std::string line;
  for (;;) {
    const LineReader::Outcome outcome = reader.next(line);
    if (outcome == LineReader::Outcome::End) return;
    if (outcome == LineReader::Outcome::Failed) {
      CV_WARN(kServerTarget, "Error reading from socket {}", reader.error());
      return;
    }
    if (setup->keep_alive) setup->keep_alive();
    std::string reply;
    if (outcome == LineReader::Outcome::TooLong) {
      CV_ERROR(kServerTarget,
               "Request line from {} is longer than {} bytes; closing the connection",
               peer.to_string(), setup->max_line_bytes);
      reply = bad_request_reply();
    } else {
      reply = answer_request_line(line, setup->routes());
    }
    if (auto sent = platform::send_all(socket, reply); !sent) {
      CV_ERROR(kServerTarget, "Failed to write to socket {}", sent.error().debug());
      return;
    }
    if (outcome == LineReader::Outcome::TooLong) {
      // The rest of the line is still unread: the connection cannot go on.
      platform::shutdown_send(socket);
      return;
    }
    // One large request should not keep its memory for the connection's life.
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
  }
}

}  // namespace orvel_endpoints::local

/*
 * Serves one accepted local connection: LineReader yields each request line, answer_request_line
 * parses and routes it, and the reply is sent before a deadline before the next line is read. A
 * stall, a read error, a write failure or a refused line each ends the loop. Only stalls go
 * through the shared burst log, and every whole line ends its run. A line that is too long or over
 * the shared budget gets a bad-request reply, and then the send side is shut.
 */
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

// Uses version 0 and kind Unknown because no request could be read to echo them.
std::string bad_request_reply() {
  auto error =
      request_chaining::routing_error_with_message(RoutingStatus::BadRequest, kParseFailure);
  return request_chaining::reply_line(0, RequestKind::Unknown, error.status, error.body);
}

}  // namespace

std::string answer_request_line(std::string_view line, const request_chaining::RouteTable& routes) {
  auto request = request_chaining::parse_request(line);
  // A parse failure gets the same reply as a refused line.
  if (!request) {
    CV_ERROR(request_chaining::kRoutingTarget, "{}", request.error().debug());
    return bad_request_reply();
  }
  request_chaining::Route* route = routes.find(request->kind);
  // A kind with no route still echoes the request's version and kind.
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
  // The route's own status and body go back to the peer, and only the log gets the debug text.
  CV_ERROR(request_chaining::kRoutingTarget, "{}", result.error().debug());
  return request_chaining::reply_line(request->version, request->kind, result.error().status,
                                      result.error().body);
}

void handle_local_connection(platform::Socket accepted, const platform::Endpoint& peer,
                             std::shared_ptr<const ServerSetup> setup, ConnectionSlot slot) {
  // Holding the slot here keeps the connection counted until this function returns, on every exit
  // path.
  const ConnectionSlot counted = std::move(slot);
  // Declared after the count, so that the socket is closed before the count drops.
  platform::Socket socket = std::move(accepted);
  LineReader reader(socket, setup->max_line_bytes, *setup->line_budget, setup->stall_time);
  for (;;) {
    const LineReader::Outcome outcome = reader.next();
    if (outcome == LineReader::Outcome::End) return;
    if (outcome == LineReader::Outcome::Stalled) {
      // Only the first stall of a run is logged in full, and the others are counted.
      if (setup->stalled_log->event(BurstLog::Clock::now())) {
        CV_WARN(kServerTarget,
                "Closing the local connection from {}: nothing received for {} ms inside a "
                "request line",
                peer.to_string(), setup->stall_time.count());
      }
      return;
    }
    if (outcome == LineReader::Outcome::Failed) {
      CV_WARN(kServerTarget, "Error reading from socket {}", reader.error());
      return;
    }
    // A whole line: a burst of stalled connections, if any, is over.
    setup->stalled_log->end();
    // Called for every whole line, refused ones included, before any reply is made.
    if (setup->keep_alive) setup->keep_alive();
    const bool refused =
        outcome == LineReader::Outcome::TooLong || outcome == LineReader::Outcome::OverBudget;
    std::string reply;
    if (outcome == LineReader::Outcome::TooLong) {
      CV_ERROR(kServerTarget,
               "Request line from {} is longer than {} bytes; closing the connection",
               peer.to_string(), setup->max_line_bytes);
      reply = bad_request_reply();
    } else if (outcome == LineReader::Outcome::OverBudget) {
      CV_ERROR(kServerTarget,
               "Request lines of all connections would hold more than {} bytes; closing the "
               "connection from {}",
               setup->line_budget->limit(), peer.to_string());
      reply = bad_request_reply();
    } else {
      reply = answer_request_line(reader.line(), setup->routes());
    }
    // One large request should not keep its memory while the reply is sent or afterwards.
    reader.done_with_line();
    // One deadline for the whole reply, so a peer that drains it slowly is still dropped in time.
    const auto deadline = std::chrono::steady_clock::now() + setup->write_timeout;
    if (auto sent = platform::send_all_before(socket, reply, deadline); !sent) {
      CV_ERROR(kServerTarget, "Failed to write to socket {}", sent.error().debug());
      // What the system still holds of the reply would otherwise trickle on
      // to a slow peer long after the connection was given up.
      (void)platform::set_reset_on_close(socket);
      return;
    }
    if (refused) {
      // The rest of the line is still unread: the connection cannot go on.
      platform::shutdown_send(socket);
      return;
    }
  }
}

}  // namespace orvel_endpoints::local

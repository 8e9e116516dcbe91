#pragma once
// The procedure that every route follows: refuse version 0, take the route's
// handler lock, decode the body, run the handler, encode its reply.
//
// A route is described by a definition type:
//   struct IsEnabledRoute {
//     static constexpr RequestKind kKind = RequestKind::IsEnabled;
//     using Request = ...;   // the decoded body
//     using Reply = ...;     // the handler's result
//     static std::expected<Request, json::Error> decode(json::Node body);
//     static json::Value encode(const Reply& reply);
//     struct Handler {       // default-constructible; one per process
//       std::expected<Reply, RoutingError> handle(Request request);
//     };
//   };
// and served as FramedRoute<IsEnabledRoute>.
//
// A route that holds state of its own (a shared record that the handler
// works on) names it as `using Context = ...;`; the route object keeps the
// value given to its constructor, and the handler's handle takes it as a
// second argument: handle(Request request, Context& context).

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "shared/request_chaining/handler_slot.h"
#include "shared/request_chaining/route.h"

namespace request_chaining {

inline constexpr const char* kRoutingTarget = "request_chaining::routing";

namespace detail {
template <class Def>
concept HasContext = requires {
  typename Def::Context;
};
struct NoContext {};
template <class Def>
struct ContextOf {
  using Type = NoContext;
};
template <HasContext Def>
struct ContextOf<Def> {
  using Type = typename Def::Context;
};
}  // namespace detail

template <class Def>
class FramedRoute final : public Route {
 public:
  using Handler = typename Def::Handler;
  using Context = typename detail::ContextOf<Def>::Type;

  FramedRoute() = default;
  explicit FramedRoute(Context context) : context_(std::move(context)) {}

  RouteResult handle(std::uint32_t version, const json::Value& body) override {
    // Version 0 is refused before anything else: no lock, no slot, no body.
    if (version == 0) {
      return std::unexpected(routing_error_with_message(
          RoutingStatus::UnknownVersion,
          fmt::format("No version {} for route `{}`", version, kind_name(Def::kKind))));
    }
    typename HandlerSlot<Handler>::Lock handler(slot());
    auto request = Def::decode(json::Node(body));
    if (!request) {
      CV_ERROR(kRoutingTarget, "{}", request.error().text());
      return std::unexpected(RoutingError{RoutingStatus::BadRequestBody, nullptr});
    }
    auto reply = [&] {
      if constexpr (detail::HasContext<Def>) {
        return handler->handle(std::move(*request), context_);
      } else {
        return handler->handle(std::move(*request));
      }
    }();
    if (!reply) return std::unexpected(std::move(reply.error()));
    json::Value value = Def::encode(*reply);
    if (auto writable = json::check_writable(value); !writable) {
      CV_ERROR(kRoutingTarget, "{}", writable.error().text());
      return std::unexpected(RoutingError{RoutingStatus::InternalError, nullptr});
    }
    return value;
  }

  RequestKind kind() const override { return Def::kKind; }

  // The route's process-wide handler slot, created on first use, never
  // destroyed (connection threads may still use it while the process ends).
  static HandlerSlot<Handler>& slot() {
    static auto* instance = new HandlerSlot<Handler>();
    return *instance;
  }

 private:
  [[no_unique_address]] Context context_;
};

}  // namespace request_chaining

/*
 * Tests FramedRoute through GreetRoute, whose handler counts its calls and maps chosen names to
 * each outcome: a greeting, its own error, a reply that is not writable JSON text, and a panic.
 * The handler slot is static per route type. The handler and its call count therefore carry over
 * between route objects and between tests in one process, and g_handlers_made shows when the slot
 * first built one.
 */
#include "shared/request_chaining/framed_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/panic_catcher.h"

namespace request_chaining {
namespace {

class FramedRouteTest : public ::testing::Test {
 protected:
  test_support::PanicCatcher panics;
  test_support::CapturedLog log;
};

struct Greeting {
  std::string name;
};

std::expected<Greeting, json::Error> json_decode(json::Node node, std::type_identity<Greeting>) {
  Greeting g;
  // An empty array as body fails this record read, giving the decoder text checked in the log
  // below.
  auto read = json::read_record(node, "Greeting", {json::required("name", g.name)});
  if (!read) return std::unexpected(read.error());
  return g;
}

std::atomic<int> g_handlers_made{0};

// A route whose handler greets by name, refuses "nobody", answers "bytes"
// with text that cannot be written, and panics for "boom".
struct GreetRoute {
  static constexpr RequestKind kKind = RequestKind::LocalModelRelatedData;
  using Request = Greeting;
  using Reply = std::string;
  static std::expected<Request, json::Error> decode(json::Node body) {
    return json::decode<Greeting>(body);
  }
  static json::Value encode(const Reply& reply) {
    json::Value v = json::Value::object();
    v["greeting"] = reply;
    return v;
  }
  struct Handler {
    Handler() { ++g_handlers_made; }
    int calls = 0;
    std::expected<Reply, RoutingError> handle(Request request) {
      ++calls;
      if (request.name == "nobody") {
        return std::unexpected(routing_error_with_message(RoutingStatus::InternalError, "no one"));
      }
      // A lone 0xff byte is not valid UTF-8, so check_writable refuses the encoded reply.
      if (request.name == "bytes") return std::string("\xff");
      if (request.name == "boom") panic_support::panic("handler exploded");
      return "hello " + request.name + " #" + std::to_string(calls);
    }
  };
};

std::string result_text(const RouteResult& r) {
  if (r) return "ok " + json::write_compact(*r);
  return r.error().debug();
}

TEST_F(FramedRouteTest, VersionZeroIsRefusedBeforeTheSlotOrTheBodyIsTouched) {
  FramedRoute<GreetRoute> route;
  EXPECT_EQ(route.kind(), RequestKind::LocalModelRelatedData);
  // The body is not a greeting, but version 0 is refused first: no decode, no log record and no
  // handler built.
  auto refused = route.handle(0, json::Value("not a greeting"));
  EXPECT_EQ(result_text(refused),
            "RoutingError { status: UnknownVersion, body: {\"message\":\"No version 0 for route "
            "`LocalModelRelatedData`\"} }");
  EXPECT_EQ(g_handlers_made.load(), 0);
  EXPECT_TRUE(log.records().empty());

  // The first served call creates the one handler, which later calls share.
  json::Value body = {{"name", "ada"}};
  EXPECT_EQ(result_text(route.handle(1, body)), "ok {\"greeting\":\"hello ada #1\"}");
  // A second route object shares the slot, so the count reaches 2; the largest uint32 version is
  // served like 1.
  EXPECT_EQ(result_text(FramedRoute<GreetRoute>().handle(4294967295u, body)),
            "ok {\"greeting\":\"hello ada #2\"}");
  EXPECT_EQ(g_handlers_made.load(), 1);

  // A body that does not decode: BadRequestBody with null, the decoder's text in one log record.
  EXPECT_EQ(result_text(route.handle(2, json::Value::array())),
            "RoutingError { status: BadRequestBody, body: null }");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, logging::Level::Error);
  EXPECT_EQ(log.records()[0].target, "request_chaining::routing");
  EXPECT_EQ(log.records()[0].message, "invalid length 0, expected struct Greeting with 1 element");

  // The handler's own error comes back unchanged and unlogged.
  EXPECT_EQ(result_text(route.handle(2, json::Value{{"name", "nobody"}})),
            "RoutingError { status: InternalError, body: {\"message\":\"no one\"} }");
  EXPECT_EQ(log.records().size(), 1u);

  // A reply that cannot be written as JSON text.
  EXPECT_EQ(result_text(route.handle(2, json::Value{{"name", "bytes"}})),
            "RoutingError { status: InternalError, body: null }");
  ASSERT_EQ(log.records().size(), 2u);
  EXPECT_EQ(log.records()[1].message, "string is not valid UTF-8");
}

TEST_F(FramedRouteTest, AHandlerThatPanicsPoisonsItsRouteForGood) {
  FramedRoute<GreetRoute> route;
  // run_catching_panics gives true when the call ended without a panic.
  auto call = [&](const char* name) {
    return panic_support::run_catching_panics([&] {
      (void)route.handle(1, json::Value{{"name", name}});
    });
  };
  EXPECT_TRUE(call("ada"));
  EXPECT_FALSE(call("boom"));
  // The panic unwound through the slot's lock and poisoned it, so even a valid name now panics on
  // taking the lock.
  EXPECT_FALSE(call("ada"));
  EXPECT_EQ(panics.messages(),
            (std::vector<std::string>{"handler exploded",
                                      "route handler lock poisoned by an earlier panic"}));
  // Version 0 takes no lock, so it still answers.
  EXPECT_FALSE(route.handle(0, nullptr).has_value());
}

}  // namespace
}  // namespace request_chaining

/*
 * Drives the topic of ints through a table of scripted steps, then checks a blocking receive and
 * copied handles. Each scenario starts from a fresh topic and an empty map of named receivers. run
 * reads each step's words, acts on the topic or a receiver, and checks the outcome at once, so
 * every step sees what the earlier steps did. The table's numbers show that a topic holds 128
 * messages. A receiver 128 behind still gets every message, while one 130 behind gets a lag report
 * of 2 and then the newest 128.
 */
#include "base/async_world/topic.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace async_world {
namespace {

// One scenario is a list of steps on one topic of ints:
//   "sub a"              subscribe a receiver named a
//   "drop a"             release receiver a
//   "close"              release the (only) publishing handle
//   "pub 1..130 -> 1"    publish each number; each must reach 1 subscriber
//   "pub 4 -> none"      publish; must fail with the message handed back
//   "recv a -> 3..130"   receive these messages in order
//   "recv a -> lag 2"    receive a lag report of 2 missed messages
//   "recv a -> empty"    nothing to receive
//   "recv a -> closed"   the end mark
struct Scenario {
  const char* name;
  std::vector<std::string> steps;
};

// Turns "3..130" into {3, 130} and a lone "4" into {4, 4}, so every pub and recv step loops over
// an inclusive range.
std::pair<int, int> parse_range(const std::string& text) {
  auto dots = text.find("..");
  if (dots == std::string::npos) return {std::stoi(text), std::stoi(text)};
  return {std::stoi(text.substr(0, dots)), std::stoi(text.substr(dots + 2))};
}

void run(const Scenario& scenario) {
  // Held in an optional so that the close step can destroy the only publishing handle while the
  // receivers live on.
  std::optional<Topic<int>> topic(std::in_place);
  // Each receiver sits in an optional so that drop can release it while its name stays in the map.
  std::map<std::string, std::optional<TopicReceiver<int>>> receivers;
  for (const auto& step : scenario.steps) {
    // One test runs every scenario, so each failure carries the scenario name and the step text.
    SCOPED_TRACE(std::string(scenario.name) + ": " + step);
    std::istringstream in(step);
    std::string op, who, arrow, what, extra;
    in >> op;
    if (op == "sub") {
      in >> who;
      receivers[who].emplace(topic->subscribe());
    } else if (op == "drop") {
      in >> who;
      receivers[who].reset();
    } else if (op == "close") {
      topic.reset();
    } else if (op == "pub") {
      in >> what >> arrow >> extra;
      auto [first, last] = parse_range(what);
      for (int n = first; n <= last; ++n) {
        auto reached = topic->publish(n);
        // With no subscriber, publish fails and hands the message back as the error, which must
        // equal the number sent.
        if (extra == "none") {
          ASSERT_FALSE(reached.has_value());
          EXPECT_EQ(reached.error(), n);
        } else {
          ASSERT_TRUE(reached.has_value());
          EXPECT_EQ(*reached, std::stoul(extra));
        }
      }
    } else if (op == "recv") {
      in >> who >> arrow >> what;
      auto& rx = *receivers.at(who);
      if (what == "empty") {
        EXPECT_TRUE(std::holds_alternative<TopicEmpty>(rx.try_recv()));
      } else if (what == "closed") {
        // recv is used because a closed topic gives the end mark instead of waiting; the closing
        // scenario asks twice to show that the mark repeats.
        EXPECT_TRUE(std::holds_alternative<TopicClosed>(rx.recv()));
      } else if (what == "lag") {
        in >> extra;
        auto item = rx.try_recv();
        ASSERT_TRUE(std::holds_alternative<Lagged>(item));
        EXPECT_EQ(std::get<Lagged>(item).missed, std::stoull(extra));
      } else {
        auto [first, last] = parse_range(what);
        for (int n = first; n <= last; ++n) {
          auto item = rx.try_recv();
          // An ASSERT failure returns from run only, so BehaviourTable still goes on to the next
          // scenario.
          ASSERT_TRUE(std::holds_alternative<int>(item)) << "expected " << n;
          EXPECT_EQ(std::get<int>(item), n);
        }
      }
    } else {
      FAIL() << "unknown step";
    }
  }
}

// Worked lag: in the middle-of-reading case 300 messages are published while a has read 1..5. Only
// 173..300 remain, so 6..172, that is 167 messages, were missed. Likewise, 140 published while a
// reads none leaves 13..140 and a lag of 12.
const Scenario kScenarios[] = {
    {"late subscriber sees only later messages",
     {"sub a", "pub 1 -> 1", "sub b", "pub 2 -> 2", "recv a -> 1..2", "recv b -> 2",
      "recv b -> empty"}},
    {"nothing is kept without a subscriber",
     {"pub 1 -> none", "sub a", "recv a -> empty", "pub 2 -> 1", "recv a -> 2"}},
    {"messages arrive in publication order", {"sub a", "pub 1..50 -> 1", "recv a -> 1..50"}},
    {"exactly the capacity behind is no lag",
     {"sub a", "pub 1..128 -> 1", "recv a -> 1..128", "recv a -> empty"}},
    {"more than the capacity behind reports the count and keeps receiving",
     {"sub a", "pub 1..130 -> 1", "recv a -> lag 2", "recv a -> 3..130", "recv a -> empty",
      "pub 131 -> 1", "recv a -> 131"}},
    {"a lag is only reported to the subscriber that fell behind",
     {"sub a", "sub b", "pub 1..100 -> 2", "recv b -> 1..100", "pub 101..140 -> 2",
      "recv a -> lag 12", "recv a -> 13..140", "recv b -> 101..140"}},
    {"a lag in the middle of reading",
     {"sub a", "pub 1..10 -> 1", "recv a -> 1..5", "pub 11..300 -> 1", "recv a -> lag 167",
      "recv a -> 173..300"}},
    {"a released subscriber is no longer counted",
     {"sub a", "sub b", "drop b", "pub 1 -> 1", "recv a -> 1"}},
    {"the last subscriber leaving drops what was held",
     {"sub a", "pub 1 -> 1", "drop a", "pub 2 -> none", "sub b", "recv b -> empty"}},
    {"closing delivers what is left, then the end mark",
     {"sub a", "pub 1..3 -> 1", "close", "recv a -> 1..3", "recv a -> closed", "recv a -> closed"}},
};

TEST(Topic, BehaviourTable) {
  for (const auto& scenario : kScenarios) run(scenario);
}

TEST(Topic, BlockingReceiveWakesOnPublishAndTimesOut) {
  Topic<int> topic;
  auto rx = topic.subscribe();
  // Nothing has been published yet, so the timed receive gives up after 5 ms with TopicEmpty.
  EXPECT_TRUE(std::holds_alternative<TopicEmpty>(rx.recv_timeout(std::chrono::milliseconds(5))));
  // The receiver exists before the thread starts, so 7 reaches it whether publish runs before recv
  // begins waiting or while it waits.
  std::thread publisher([&] { topic.publish(7); });
  auto item = rx.recv();
  publisher.join();
  ASSERT_TRUE(std::holds_alternative<int>(item));
  EXPECT_EQ(std::get<int>(item), 7);
}

TEST(Topic, CopiesOfTheHandleKeepTheTopicOpen) {
  std::optional<Topic<int>> first(std::in_place);
  Topic<int> second = *first;
  auto rx = first->subscribe();
  // Destroying one copy does not close the topic: the publish below still reaches rx, and
  // afterwards rx reports empty, not closed.
  first.reset();
  EXPECT_EQ(second.publish(1).value(), 1u);
  EXPECT_EQ(std::get<int>(rx.recv()), 1);
  EXPECT_TRUE(std::holds_alternative<TopicEmpty>(rx.try_recv()));
}

}  // namespace
}  // namespace async_world

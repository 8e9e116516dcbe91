#include "dive/orvel_endpoints/local/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/panic/panic.h"
#include "base/test_support/panic_catcher.h"
#include "dive/orvel_endpoints/local/test_support.h"

namespace orvel_endpoints::local {
namespace {

using request_chaining::RequestKind;
using testing::LineClient;
using testing::TestServer;

TEST(LazyRouteTable, BuildsOnceWhileOtherCallersWait) {
  std::atomic<int> builds{0};
  std::latch building{1};
  std::latch release{1};
  LazyRouteTable lazy([&] {
    ++builds;
    building.count_down();
    release.wait();
    return start_local_bridge({orvel_local::EngineSteps::without_model("no model here")});
  });
  const request_chaining::RouteTable* seen[2] = {};
  std::thread first([&] { seen[0] = &lazy.get(); });
  building.wait();
  std::thread second([&] { seen[1] = &lazy.get(); });
  release.count_down();
  first.join();
  second.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[0]->find(RequestKind::IsEnabled), nullptr);
}

TEST(LazyRouteTable, AFailedBuildStopsEveryLaterCallerWithoutAnotherAttempt) {
  test_support::PanicCatcher panics;
  int builds = 0;
  LazyRouteTable lazy([&]() -> request_chaining::RouteTable {
    ++builds;
    panic_support::panic("engine side failed to start");
  });
  EXPECT_FALSE(panic_support::run_catching_panics([&] { lazy.get(); }));
  EXPECT_FALSE(panic_support::run_catching_panics([&] { lazy.get(); }));
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(panics.messages(),
            (std::vector<std::string>{"engine side failed to start",
                                      "the local route table could not be created"}));
}

TEST(LazyRouteTable, TheFirstLineBuildsItEvenWhenItDoesNotParse) {
  auto builds = std::make_shared<std::atomic<int>>(0);
  auto lazy = std::make_shared<LazyRouteTable>([builds] {
    ++*builds;
    return start_local_bridge({orvel_local::EngineSteps::without_model("no model here")});
  });
  TestServer server([lazy]() -> const request_chaining::RouteTable& { return lazy->get(); });
  LineClient one(server.port());
  EXPECT_EQ(builds->load(), 0);
  EXPECT_NE(one.ask("garbage").find(R"("status":"BadRequest")"), std::string::npos);
  EXPECT_EQ(builds->load(), 1);
  LineClient two(server.port());
  two.ask(R"({"version":1,"kind":"IsEnabled","body":{}})");
  one.ask(R"({"version":1,"kind":"IsEnabled","body":{}})");
  EXPECT_EQ(builds->load(), 1);
}

}  // namespace
}  // namespace orvel_endpoints::local

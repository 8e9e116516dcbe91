#include "dive/orvel_endpoints/startup.h"

#include <gtest/gtest.h>

#include "base/analytics-event/registry.h"

namespace orvel_endpoints {
namespace {

TEST(ClientProperties, OnlyEntriesWithExactlyOneEqualsSignAreRecorded) {
  record_client_properties("vscode", {"ide=1.2", "noequals", "a=b=c", "empty=", "client=jb"});
  auto properties = analytics_event::global_properties();
  EXPECT_EQ(properties.to_json().dump(), R"({"client":"jb","ide":"1.2","empty":""})");
}

}  // namespace
}  // namespace orvel_endpoints

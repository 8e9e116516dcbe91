#include "dive/orvel_endpoints/startup.h"

#include <gtest/gtest.h>

#include "base/analytics-event/registry.h"

namespace orvel_endpoints {
namespace {

TEST(ClientProperties, OnlyEntriesWithExactlyOneEqualsSignAreRecorded) {
  // The properties are the process's: other tests of this binary may have set
  // some before. The client comes first, so that an entry can replace it.
  auto expected = analytics_event::global_properties();
  expected.insert("client", "jb");
  expected.insert("ide", "1.2");
  expected.insert("empty", "");
  record_client_properties("vscode", {"ide=1.2", "noequals", "a=b=c", "empty=", "client=jb"});
  EXPECT_EQ(analytics_event::global_properties().to_json().dump(), expected.to_json().dump());
}

}  // namespace
}  // namespace orvel_endpoints

#include "shared/global_config/global_config.h"

#include <gtest/gtest.h>

#include "base/test_support/temp_dir.h"

namespace global_config {
namespace {

namespace fs = std::filesystem;

class GlobalConfigTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_{"global_config"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(GlobalConfigTest, MissingFileIsANewInstall) {
  int faults = 0;
  GlobalConfig config =
      load_global_config(mock_fs::SystemFileSystem(), dir_ / kConfigFileName, [&] { ++faults; });
  EXPECT_FALSE(config.fault);
  EXPECT_EQ(faults, 0);
  EXPECT_TRUE(config.values.empty());
}

TEST_F(GlobalConfigTest, AnObjectIsKeptAndAnythingElseIsFaulty) {
  struct Case {
    const char* text;
    bool fault;
  };
  for (const Case& c : {Case{R"({"a": 1})", false}, Case{R"({"a": 1,})", true}, Case{"[1]", true},
                        Case{"", true}}) {
    test_support::write_file(dir_ / kConfigFileName, c.text);
    int faults = 0;
    GlobalConfig config =
        load_global_config(mock_fs::SystemFileSystem(), dir_ / kConfigFileName, [&] { ++faults; });
    EXPECT_EQ(config.fault, c.fault) << c.text;
    EXPECT_EQ(faults, c.fault ? 1 : 0) << c.text;
    if (!c.fault) {
      EXPECT_EQ(config.values["a"], 1);
    }
  }
}

}  // namespace
}  // namespace global_config

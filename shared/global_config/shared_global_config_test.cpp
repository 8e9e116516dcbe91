#include "shared/global_config/shared_global_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support/captured_log.h"
#include "base/test_support/temp_dir.h"

namespace global_config {
namespace {

namespace fs = std::filesystem;

class LoadGlobalConfig : public ::testing::Test {
 protected:
  LoadedGlobalConfig load() {
    return load_global_config(fs_, [&] { ++faults_; });
  }
  std::vector<std::string> load_lines() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records()) {
      if (r.target == "global_config::global_config" && r.level != logging::Level::Trace) {
        out.push_back(std::string(logging::level_name(r.level)) + " " + r.message);
      }
    }
    return out;
  }

  test_support::TempDir temp_{"global_config_load"};
  mock_fs::FileSystemWithOverrides fs_{std::nullopt, temp_.path()};
  fs::path file_ = temp_ / kConfigFileName;
  int faults_ = 0;
  test_support::CapturedLog log_{logging::Level::Trace};
};

TEST_F(LoadGlobalConfig, AMissingFileIsANewInstallAndIsNotCreatedYet) {
  LoadedGlobalConfig loaded = load();
  EXPECT_TRUE(loaded.is_new_install);
  EXPECT_FALSE(loaded.fault);
  EXPECT_FALSE(loaded.write_blocked);
  EXPECT_EQ(faults_, 0);
  EXPECT_EQ(loaded.config.version, "4.240.0");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(load_lines(), std::vector<std::string>{
                              "ERROR failed to read config, using default: File system error"});
}

TEST_F(LoadGlobalConfig, AGoodFileIsTheRecord) {
  test_support::write_file(file_, R"({"rlhf": true, "hub": 1})");
  LoadedGlobalConfig loaded = load();
  EXPECT_FALSE(loaded.fault);
  EXPECT_EQ(faults_, 0);
  EXPECT_EQ(loaded.config.rlhf, true);
  EXPECT_EQ(loaded.config.unknown_members["hub"], 1);
  EXPECT_TRUE(log_.has_line("TRACE global_config::global_config config path: " + file_.string()));
}

// A faulty file is reported, mended in memory only, and left as it is.
TEST_F(LoadGlobalConfig, AFaultyFileIsReportedAndNeverWritten) {
  struct Case {
    std::string text;
    std::string repair_line;
  };
  for (const Case& c : {
           Case{"{\n  \"rlhf\": true,\n}", "DEBUG was able to recover config"},
           Case{"{\n  \"creation_time\": 5\n}",
                "DEBUG could not recover config invalid type: integer `5`, expected a formatted "
                "date and time string or a unix timestamp at line 2 column 20"},
           Case{"[1]",
                "DEBUG could not recover config invalid type: integer `1`, expected a string at "
                "line 1 column 2"},
           Case{"", "DEBUG could not recover config EOF while parsing a value at line 1 column 0"},
       }) {
    SCOPED_TRACE(c.text);
    test_support::write_file(file_, c.text);
    const auto modified = fs::last_write_time(file_);
    faults_ = 0;
    log_.clear();
    LoadedGlobalConfig loaded = load();
    EXPECT_EQ(faults_, 1);
    ASSERT_TRUE(loaded.fault);
    EXPECT_THAT(*loaded.fault, ::testing::StartsWith("Json(Error("));
    EXPECT_TRUE(loaded.write_blocked);
    EXPECT_FALSE(loaded.is_new_install);
    // The defaults, not the mended record.
    EXPECT_EQ(loaded.config.version, "4.240.0");
    EXPECT_FALSE(loaded.config.rlhf);
    EXPECT_EQ(test_support::read_file(file_), c.text);
    EXPECT_EQ(fs::last_write_time(file_), modified);
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(
        load_lines(),
        (std::vector<std::string>{
            c.repair_line, "ERROR failed to read config, using default: Serialization error"}));
  }
}

}  // namespace
}  // namespace global_config

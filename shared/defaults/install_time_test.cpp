/*
 * Tests the install-time object against real files in the fixture's per-test folder. The tests
 * write and read back, read text that other writers could leave, refuse anything that is not a
 * date-time string, and drop a failed write silently. Each test checks the file's bytes or the
 * captured log records.
 */
#include "shared/defaults/install_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/defaults/testing/storage_fixture.h"

namespace defaults {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class InstallTime : public testing::StorageFixture {
 protected:
  // The path object_file_path builds for install_time_storage; its empty suffix makes the file
  // name just the object name.
  fs::path file() const { return app_folder() / "com.corvane.data" / "install_time"; }
};

// 2025-02-04T00:00:00Z
constexpr int64_t kDay = 1738627200;

TEST_F(InstallTime, RoundTripsWithTheShortestExactFraction) {
  struct Case {
    UtcDateTime moment;
    std::string_view written;
  };
  // Fractions are cut to the shortest exact length of 3, 6 or 9 digits: 250000000 ns gives .250,
  // 250001000 gives .250001, and 1 ns needs all nine.
  const Case cases[] = {
      {UtcDateTime(kDay + 10 * 3600 + 11 * 60 + 12, 123'456'700, 0),
       "\"2025-02-04T10:11:12.123456700Z\""},
      {UtcDateTime(kDay + 9 * 3600, 0, 0), "\"2025-02-04T09:00:00Z\""},
      {UtcDateTime(kDay + 9 * 3600, 250'000'000, 0), "\"2025-02-04T09:00:00.250Z\""},
      {UtcDateTime(kDay + 9 * 3600, 250'001'000, 0), "\"2025-02-04T09:00:00.250001Z\""},
      {UtcDateTime(kDay + 9 * 3600, 1, 0), "\"2025-02-04T09:00:00.000000001Z\""},
      // A moment held with an offset is written in UTC.
      {UtcDateTime(kDay + 9 * 3600, 0, 2 * 3600), "\"2025-02-04T09:00:00Z\""},
  };
  for (const auto& c : cases) {
    write_install_time(c.moment);
    EXPECT_EQ(test_support::read_file(file()), c.written);
    auto read = read_install_time();
    ASSERT_TRUE(read) << c.written;
    // Compared against the UTC form with same_value, because the last case was built with a
    // two-hour offset and reads back at offset zero.
    EXPECT_TRUE(read->same_value(to_utc(c.moment)))
        << c.written << " read as " << read->to_offset_string();
  }
  EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(InstallTime, ReadsOffsetsAndOtherWritersFormsAsUtc) {
  fs::create_directories(file().parent_path());
  struct Case {
    std::string_view stored;
    UtcDateTime utc;
  };
  const Case cases[] = {
      {"\"2025-02-04T12:00:00+02:00\"", UtcDateTime(kDay + 10 * 3600, 0, 0)},
      {"\"2025-02-04T02:30:00.5-07:30\"", UtcDateTime(kDay + 10 * 3600, 500'000'000, 0)},
      {"\"2025-02-04 10:00:00Z\"", UtcDateTime(kDay + 10 * 3600, 0, 0)},
      {" \"2025-02-04T10:00:00.000Z\"\n", UtcDateTime(kDay + 10 * 3600, 0, 0)},
  };
  for (const auto& c : cases) {
    test_support::write_file(file(), c.stored);
    auto read = read_install_time();
    ASSERT_TRUE(read) << c.stored;
    EXPECT_TRUE(read->same_value(c.utc)) << c.stored << " read as " << read->to_offset_string();
  }
}

TEST_F(InstallTime, AnythingButADateTimeStringIsAbsentWithAWarning) {
  // With no file at all the read is absent and logs nothing, unlike the unreadable cases below.
  EXPECT_FALSE(read_install_time());
  EXPECT_THAT(log_.records(), IsEmpty());
  fs::create_directories(file().parent_path());
  // Each of these fails either as JSON or in read_utc_date_time, and both paths log one warning
  // with the same prefix.
  for (std::string_view stored :
       {"1738627200", "2025-02-04T09:00:00Z", "\"2025-02-04T09:00:00\"", "\"yesterday\"", "null"}) {
    log_.clear();
    test_support::write_file(file(), stored);
    EXPECT_FALSE(read_install_time()) << stored;
    ASSERT_EQ(warnings().size(), 1u) << stored;
    EXPECT_THAT(warnings()[0], StartsWith("Error parsing json file: ")) << stored;
  }
}

TEST_F(InstallTime, AFailedWriteIsDroppedSilently) {
  spoil_roaming_folder();
  write_install_time(UtcDateTime(kDay, 0, 0));
  EXPECT_THAT(log_.records(), IsEmpty());
}

}  // namespace
}  // namespace defaults

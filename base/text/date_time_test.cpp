/*
 * Round-trips RFC 3339 strings through parse and format, checking UTC normalisation, fraction
 * lengths, the accepted variants of T and Z, dates before 1970, and inputs that must be refused.
 */
#include "base/text/date_time.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(DateTime, ReadsAndWritesRfc3339) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  for (const Case& c : {
           // Each accepted input is compared with its formatted UTC form, not with itself, so
           // offsets and fraction padding are checked too.
           Case{"2025-02-04T09:15:27Z", "2025-02-04T09:15:27Z"},
           Case{"2025-02-04T09:15:27.5Z", "2025-02-04T09:15:27.500Z"},
           Case{"2025-02-04T09:15:27.000250Z", "2025-02-04T09:15:27.000250Z"},
           Case{"2025-02-04T09:15:27.0000015Z", "2025-02-04T09:15:27.000001500Z"},
           Case{"2025-02-04T09:15:27.123456789Z", "2025-02-04T09:15:27.123456789Z"},
           Case{"2025-02-04T01:15:27+02:00", "2025-02-03T23:15:27Z"},
           Case{"2025-02-04t09:15:27z", "2025-02-04T09:15:27Z"},
           Case{"2025-02-04 09:15:27-00:30", "2025-02-04T09:45:27Z"},
           Case{"1969-12-31T23:59:58.5Z", "1969-12-31T23:59:58.500Z"},
           Case{"2025-02-04T09:15:27", nullptr},
           Case{"2025-02-30T09:15:27Z", nullptr},
           Case{"2025-02-04T24:00:00Z", nullptr},
           Case{"2025-02-04T09:15:27.Z", nullptr},
           Case{"2025-02-04T09:15:27+0200", nullptr},
           Case{"", nullptr},
       }) {
    auto time = parse_rfc3339(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(time) << c.in;
    } else {
      ASSERT_TRUE(time) << c.in;
      EXPECT_EQ(format_rfc3339(*time), c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace text

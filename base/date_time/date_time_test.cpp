/*
 * Tests the reader and both writers. It checks which spellings read as one instant, that offset
 * and local time are kept, ordering by instant, and fraction lengths. It also covers round trips
 * of both written forms across offsets, signed years, leap seconds, and the exact message for each
 * malformed text. Most checks go through parsed, which records a failure but lets the test go on.
 */
#include "base/date_time/date_time.h"

#include <gtest/gtest.h>

namespace date_time {
namespace {

using namespace std::chrono;

// On a failure it records the text and the error, then returns the default DateTime, so the later
// checks fail rather than the test stopping.
DateTime parsed(std::string_view text) {
  auto t = DateTime::parse(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error());
  return t.value_or(DateTime());
}

TEST(DateTime, ZeroOffsetSpellingsReadAsOneInstantAndWriteBackTheSame) {
  const DateTime reference = parsed("2021-05-25T15:38:00.000Z");
  EXPECT_EQ(reference.utc_time(), sys_days(2021y / May / 25) + 15h + 38min);
  EXPECT_EQ(reference.nanos(), 0u);
  // Each text spells the same instant differently: a blank separator, an offset without a colon,
  // "UTC" in either case, "z", and blanks between every part. All must equal the reference, offset
  // included, and write the "+00:00" form.
  for (const char* text :
       {"2021-05-25 15:38:00.000Z", "2021-05-25T15:38:00+0000", "2021-05-25T15:38:00 utc",
        "2021-05-25T15:38:00 UTC", "2021-05-25T15:38:00z", " 2021 - 5 -25T 15: 38 :0 +00 : 00 "}) {
    DateTime t = parsed(text);
    EXPECT_TRUE(t.same_value(reference)) << text;
    EXPECT_EQ(t.to_offset_string(), "2021-05-25T15:38:00+00:00") << text;
  }
}

TEST(DateTime, KeepsItsOffsetAndLocalTime) {
  DateTime t = parsed("2021-08-24T14:48:33+05:30");
  EXPECT_EQ(t.offset_seconds(), 5 * 3600 + 30 * 60);
  EXPECT_EQ(t.to_offset_string(), "2021-08-24T14:48:33+05:30");
  // 14:48:33 minus 5 hours 30 minutes is 09:18:33 UTC.
  EXPECT_EQ(t.utc_time(), sys_days(2021y / August / 24) + 9h + 18min + 33s);
  EXPECT_EQ(parsed("2021-08-24T14:48:33-07:00").to_offset_string(), "2021-08-24T14:48:33-07:00");
}

TEST(DateTime, ComparesByInstantWhateverTheOffset) {
  DateTime utc = parsed("2021-05-25T15:38:00Z");
  DateTime east = parsed("2021-05-25T17:38:00+02:00");
  // Equivalent by <=> yet not same_value, since the offsets differ.
  EXPECT_TRUE((utc <=> east) == 0);
  EXPECT_FALSE(utc.same_value(east));
  EXPECT_LT(parsed("2021-05-25T15:37:59.999Z"), utc);
}

TEST(DateTime, FractionsKeepNineDigitsAndWriteTheShortestExactForm) {
  EXPECT_EQ(parsed("2021-05-25T15:38:00.250Z").to_offset_string(), "2021-05-25T15:38:00.250+00:00");
  EXPECT_EQ(parsed("2021-05-25T15:38:00.000250Z").to_offset_string(),
            "2021-05-25T15:38:00.000250+00:00");
  // Twelve digits keep the first nine; below, ".1" is padded and written back with three digits.
  EXPECT_EQ(parsed("2021-05-25T15:38:00.123456789123Z").to_offset_string(),
            "2021-05-25T15:38:00.123456789+00:00");
  EXPECT_EQ(parsed("2021-05-25T15:38:00.1Z").to_offset_string(), "2021-05-25T15:38:00.100+00:00");
}

// Every written form reads back to the value it was written from: the offset
// form to the same instant and offset, the UTC form to the same instant.
TEST(DateTime, BothWrittenFormsRoundTripWithEveryFractionLengthAndOffset) {
  struct Offset {
    const char* text;
    int32_t seconds;
  };
  const char* fractions[] = {"", ".250", ".000250", ".123456789"};
  const uint32_t nanos[] = {0, 250'000'000, 250'000, 123'456'789};
  // "-00:30" has zero hours, so it checks that the sign of a negative offset under one hour
  // survives reading and writing.
  const Offset offsets[] = {
      {"+00:00", 0}, {"+05:30", 19800}, {"-07:00", -25200}, {"-00:30", -1800}};
  for (size_t f = 0; f < std::size(fractions); ++f) {
    for (const Offset& o : offsets) {
      const std::string text = std::string("2021-12-31T23:38:05") + fractions[f] + o.text;
      const DateTime t = parsed(text);
      EXPECT_EQ(t.nanos(), nanos[f]) << text;
      EXPECT_EQ(t.offset_seconds(), o.seconds) << text;
      EXPECT_EQ(t.to_offset_string(), text);
      const DateTime again = parsed(t.to_offset_string());
      EXPECT_TRUE(again.same_value(t)) << text;

      const std::string utc = t.to_utc_string();
      EXPECT_EQ(utc.back(), 'Z') << text;
      const DateTime from_utc = parsed(utc);
      // The UTC form drops the offset, so it reads back as to_utc() of the original and is only
      // equivalent, not equal, to it.
      EXPECT_TRUE(from_utc.same_value(t.to_utc())) << utc;
      EXPECT_EQ(from_utc <=> t, std::weak_ordering::equivalent) << utc;
      EXPECT_EQ(from_utc.to_utc_string(), utc);
    }
  }
  // The UTC form moves the local time across midnight and the year's end.
  EXPECT_EQ(parsed("2021-12-31T23:38:05.250-07:00").to_utc_string(), "2022-01-01T06:38:05.250Z");
  // 00:08:05 at +05:30 is 18:38:05 UTC on the previous day and year.
  EXPECT_EQ(parsed("2022-01-01T00:08:05+05:30").to_utc_string(), "2021-12-31T18:38:05Z");
}

TEST(DateTime, MadeFromAUtcInstant) {
  const DateTime t =
      DateTime::from_utc(sys_days(2025y / February / 4) + 10h + 11min + 12s + 123'456'700ns);
  EXPECT_EQ(t.to_utc_string(), "2025-02-04T10:11:12.123456700Z");
  EXPECT_EQ(t.to_offset_string(), "2025-02-04T10:11:12.123456700+00:00");
  // Before 1970 the nanoseconds still count forward within their second.
  const DateTime early =
      DateTime::from_utc(sys_days(1969y / December / 31) + 23h + 59min + 59s + 500ms);
  // from_utc floors to second -1, so the half second counts forward from it and is written ".500".
  EXPECT_EQ(early.to_utc_string(), "1969-12-31T23:59:59.500Z");
  // An offset with seconds is written with them.
  EXPECT_EQ(DateTime(0, 0, 3600 + 61).to_offset_string(), "1970-01-01T01:01:01+01:01:01");
}

TEST(DateTime, YearsOutsideFourDigitsCarryASign) {
  // "+12345" needs its sign, as an unsigned year is read with at most four digits; "-1" and "7"
  // are padded to four digits when written.
  EXPECT_EQ(parsed("+12345-01-02T03:04:05Z").to_offset_string(), "+12345-01-02T03:04:05+00:00");
  EXPECT_EQ(parsed("-1-01-02T03:04:05Z").to_offset_string(), "-0001-01-02T03:04:05+00:00");
  EXPECT_EQ(parsed("7-01-02T03:04:05Z").to_offset_string(), "0007-01-02T03:04:05+00:00");
  EXPECT_EQ(parsed("-1-01-02T03:04:05Z").to_utc_string(), "-0001-01-02T03:04:05Z");
}

TEST(DateTime, LeapSecondIsKeptAndWrittenAsSixty) {
  DateTime t = parsed("2016-12-31T23:59:60Z");
  EXPECT_EQ(t.to_offset_string(), "2016-12-31T23:59:60+00:00");
  // Both carry the same UTC seconds and nanoseconds; only the leap flag makes the first greater.
  EXPECT_GT(t, parsed("2016-12-31T23:59:59Z"));
}

TEST(DateTime, RefusesMalformedTextsWithTheParsersMessages) {
  struct Case {
    const char* text;
    std::string_view error;
  };
  // Texts that stop early, before the seconds, before the zone or inside it, end with the cursor
  // at the end and give kTooShort. "12345" stops after four digits and meets "5" where "-" is
  // expected. Ranges are checked before the calendar, so 2021-02-29 reaches kImpossible.
  const Case cases[] = {
      {"2021-05-25", kNotEnough},
      {"2021-05-25t15:38:00Z", kInvalidCharacters},
      {"2021-05-25X15:38:00Z", kInvalidCharacters},
      {"2021-05-25T15:38:00", kTooShort},
      {"2021-05-25T15:38", kTooShort},
      {"2021-05-25T15:38:00+05", kTooShort},
      {"2021-05-25T15:38:00Z x", kTrailing},
      {"2021-13-25T15:38:00Z", kOutOfRange},
      {"2021-05-25T24:00:00Z", kOutOfRange},
      {"2021-05-25T15:60:00Z", kOutOfRange},
      {"2021-05-25T15:38:61Z", kOutOfRange},
      {"2021-05-25T15:38:00+24:00", kOutOfRange},
      {"2021-05-25T15:38:00+05:60", kOutOfRange},
      {"2021-02-30T15:38:00Z", kImpossible},
      {"2021-02-29T15:38:00Z", kImpossible},
      {"12345-05-25T15:38:00Z", kInvalidCharacters},
      {"2021-05-25T15:38:00.Z", kInvalidCharacters},
      {"", kTooShort},
  };
  for (const Case& c : cases) {
    auto t = DateTime::parse(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
  // 2024 is a leap year, so the day that 2021 refuses is accepted here.
  EXPECT_TRUE(DateTime::parse("2024-02-29T15:38:00Z").has_value());
}

}  // namespace
}  // namespace date_time

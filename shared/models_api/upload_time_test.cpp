/*
 * Tests how upload times are read, written back and compared. It covers the spellings of a zero
 * offset, kept offsets, ordering by instant, fractional seconds, signed years, leap seconds and
 * the exact error text for each malformed input.
 */
#include "shared/models_api/upload_time.h"

#include <gtest/gtest.h>

namespace models_api {
namespace {

using namespace std::chrono;

// A failed parse becomes a test failure that shows the text and the error. A default UploadTime is
// then returned so the calling test can go on instead of crashing on value().
UploadTime parsed(std::string_view text) {
  auto t = UploadTime::parse(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error());
  return t.value_or(UploadTime());
}

TEST(UploadTime, ZeroOffsetSpellingsReadAsOneInstantAndWriteBackTheSame) {
  const UploadTime reference = parsed("2021-05-25T15:38:00.000Z");
  EXPECT_EQ(reference.utc_time(), sys_days(2021y / May / 25) + 15h + 38min);
  EXPECT_EQ(reference.nanos(), 0u);
  // Each spelling must parse to the same value as the reference and write back as the one
  // canonical form with "+00:00". The last spelling shows that spaces around fields and unpadded
  // fields are accepted.
  for (const char* text :
       {"2021-05-25 15:38:00.000Z", "2021-05-25T15:38:00+0000", "2021-05-25T15:38:00 utc",
        "2021-05-25T15:38:00 UTC", "2021-05-25T15:38:00z", " 2021 - 5 -25T 15: 38 :0 +00 : 00 "}) {
    UploadTime t = parsed(text);
    EXPECT_TRUE(t.same_value(reference)) << text;
    EXPECT_EQ(t.to_string(), "2021-05-25T15:38:00+00:00") << text;
  }
}

TEST(UploadTime, KeepsItsOffsetAndLocalTime) {
  UploadTime t = parsed("2021-08-24T14:48:33+05:30");
  EXPECT_EQ(t.offset_seconds(), 5 * 3600 + 30 * 60);
  EXPECT_EQ(t.to_string(), "2021-08-24T14:48:33+05:30");
  // The UTC instant is the local time minus the offset: 14:48:33 minus 5:30 gives 09:18:33.
  EXPECT_EQ(t.utc_time(), sys_days(2021y / August / 24) + 9h + 18min + 33s);
  EXPECT_EQ(parsed("2021-08-24T14:48:33-07:00").to_string(), "2021-08-24T14:48:33-07:00");
}

TEST(UploadTime, ComparesByInstantWhateverTheOffset) {
  UploadTime utc = parsed("2021-05-25T15:38:00Z");
  UploadTime east = parsed("2021-05-25T17:38:00+02:00");
  // 17:38 at +02:00 is 15:38 UTC, so <=> finds them equal. same_value also compares the offset, so
  // it tells them apart.
  EXPECT_TRUE((utc <=> east) == 0);
  EXPECT_FALSE(utc.same_value(east));
  EXPECT_LT(parsed("2021-05-25T15:37:59.999Z"), utc);
}

TEST(UploadTime, FractionsKeepNineDigitsAndWriteTheShortestExactForm) {
  // Fractions are written in groups of three digits. ".250" stays as it is and ".000250" keeps six
  // digits. Twelve digits are cut to nine, with no rounding: the ninth digit stays 9. ".1" is
  // padded to ".100".
  EXPECT_EQ(parsed("2021-05-25T15:38:00.250Z").to_string(), "2021-05-25T15:38:00.250+00:00");
  EXPECT_EQ(parsed("2021-05-25T15:38:00.000250Z").to_string(), "2021-05-25T15:38:00.000250+00:00");
  EXPECT_EQ(parsed("2021-05-25T15:38:00.123456789123Z").to_string(),
            "2021-05-25T15:38:00.123456789+00:00");
  EXPECT_EQ(parsed("2021-05-25T15:38:00.1Z").to_string(), "2021-05-25T15:38:00.100+00:00");
}

TEST(UploadTime, YearsOutsideFourDigitsCarryASign) {
  // A year above 9999 is written with "+". A negative year gets "-" and four padded digits. A
  // small positive year is padded to four digits with no sign.
  EXPECT_EQ(parsed("+12345-01-02T03:04:05Z").to_string(), "+12345-01-02T03:04:05+00:00");
  EXPECT_EQ(parsed("-1-01-02T03:04:05Z").to_string(), "-0001-01-02T03:04:05+00:00");
  EXPECT_EQ(parsed("7-01-02T03:04:05Z").to_string(), "0007-01-02T03:04:05+00:00");
}

TEST(UploadTime, LeapSecondIsKeptAndWrittenAsSixty) {
  UploadTime t = parsed("2016-12-31T23:59:60Z");
  EXPECT_EQ(t.to_string(), "2016-12-31T23:59:60+00:00");
  // A leap second orders after 23:59:59 of the same day, so it is not folded into the next minute.
  EXPECT_GT(t, parsed("2016-12-31T23:59:59Z"));
}

TEST(UploadTime, RefusesMalformedTextsWithTheParsersMessages) {
  struct Case {
    const char* text;
    std::string_view error;
  };
  // Set these cases against the accepted ones above. A lowercase "t" is refused, while a lowercase
  // "z" and "utc" are accepted. An unsigned five-digit year is refused, while "+12345" parses.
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
    auto t = UploadTime::parse(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
  // 2024 is a leap year, so February 29 parses there, while the same date in 2021 is impossible.
  EXPECT_TRUE(UploadTime::parse("2024-02-29T15:38:00Z").has_value());
}

}  // namespace
}  // namespace models_api

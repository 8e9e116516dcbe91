/*
 * Exercises writing and reading the credential records, the date-time text, the cache signature
 * and token expiry, plus the sign-in helpers for decimal texts, the refresh interval, blank text
 * and the ticker's schedule. Each test builds its values in place and calls the functions
 * directly. The TickSchedule case runs on made-up steady-clock points, so nothing waits and no
 * thread, file or network is involved.
 */
#include "shared/auth/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/auth/refresh_ticker.h"
#include "shared/auth/sign_in.h"

namespace auth::firebase {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kNoon = 1767268800;  // 2026-01-01T12:00:00Z

// A token valid for 3600 s from kNoon, with every optional account field empty; tests copy it and
// change one field to see how that field reaches the written text, the signature or the user.
UserCredentials sample() {
  return UserCredentials{IdToken{3600, DateTime::from_utc(kNoon, 0), "id-token"}, "refresh",
                         User{"u1", "ada@example.com", std::nullopt, std::nullopt, std::nullopt}};
}

TEST(CredentialRecords, AreWrittenCompactInFieldOrderWithNullForAbsentFields) {
  UserCredentials c = sample();
  // A negative expires_in is written as it stands; nothing clamps it.
  c.id_token.expires_in = -5;
  // The quote, the newline and the control byte must come out escaped, while the multi-byte bytes
  // pass through unchanged, as the expected text shows.
  c.user.display_name = "Ada \"L\"\n\x01 \xc3\xa9";
  EXPECT_EQ(
      *write_user_credentials(c),
      R"({"id_token":{"expires_in":-5,"refresh_time":"2026-01-01T12:00:00Z","token":"id-token"},)"
      R"("refresh_token":"refresh","user":{"localId":"u1","email":"ada@example.com",)"
      R"("displayName":"Ada \"L\"\n\u0001 )"
      "\xc3\xa9"
      R"(","photoUrl":null,"emailVerified":null}})");
  // The cache record nests the credentials' exact written text, so a signature over
  // write_user_credentials covers the same bytes that sit inside the file.
  EXPECT_EQ(*write_user_credentials_cache({sample(), DateTime::from_utc(kNoon, 0), "ab"}),
            "{\"user_credentials\":" + *write_user_credentials(sample()) +
                R"(,"time":"2026-01-01T12:00:00Z","signature":"ab"})");
}

TEST(CredentialRecords, DateTimesShowTheShortestExactFraction) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction takes the fewest of 0, 3, 6 or 9 digits that stay exact: 120'000'000 ns fits in 3
  // (.120), 123'456'000 needs 6 and 123'456'700 needs 9.
  for (const Case& c :
       {Case{0, "2026-01-01T12:00:00Z"}, Case{120'000'000, "2026-01-01T12:00:00.120Z"},
        Case{123'456'000, "2026-01-01T12:00:00.123456Z"},
        Case{123'456'700, "2026-01-01T12:00:00.123456700Z"}}) {
    EXPECT_EQ(date_time_text(DateTime::from_utc(kNoon, c.nanos)), c.text);
  }
  // Reading accepts a space as separator and an offset, and converts to UTC: 14:00:00.5 at +02:00
  // becomes 12:00:00.5Z, which is shown with 3 digits.
  auto read = json::decode_text<IdToken>(
      R"({"token":"t","refresh_time":"2026-01-01 14:00:00.5+02:00","expires_in":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(date_time_text(read->refresh_time), "2026-01-01T12:00:00.500Z");
}

TEST(CredentialRecords, ReadingRefusesWhatBreaksTheRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;
  };
  for (const Case& c : {
           // Unknown keys are skipped and a 5-element array is read in field order. A shorter
           // array, a key in the wrong case, a repeated key or a bare string each fail, and the
           // error names the reason.
           Case{R"({"localId":"u","email":"e","further":[1]})", true, ""},
           Case{R"(["u","e",null,null,true])", true, ""},
           Case{R"(["u","e"])", false, "struct User with 5 elements"},
           Case{R"({"localid":"u","email":"e"})", false, "missing field `localId`"},
           Case{R"({"localId":"u","localId":"v","email":"e"})", false, "duplicate field `localId`"},
           Case{R"("u")", false, "struct User"},
       }) {
    auto user = json::decode_text<User>(c.text);
    EXPECT_EQ(user.has_value(), c.ok) << c.text;
    // Only a failing case that did fail has an error text to check.
    if (!c.ok && !user) {
      EXPECT_THAT(user.error().text(), HasSubstr(c.error)) << c.text;
    }
  }
  // In the stored token expires_in must be a JSON number, while the endpoint's reply must carry it
  // as a string, so the two records are read by opposite rules.
  EXPECT_FALSE(json::decode_text<IdToken>(
      R"({"expires_in":"3600","refresh_time":"2026-01-01T12:00:00Z","token":"t"})"));
  EXPECT_FALSE(
      json::decode_text<IdToken>(R"({"expires_in":1,"refresh_time":"yesterday","token":"t"})"));
  EXPECT_FALSE(json::decode_text<IdTokenResponse>(
      R"({"expires_in":3600,"token_type":"b","refresh_token":"r","id_token":"i","user_id":"u"})"));
  // code is a uint32: the whole range 0..4294967295 reads, while a negative value, one past the
  // top or a fraction fails.
  for (const char* code : {"0", "4294967295"}) {
    EXPECT_TRUE(json::decode_text<IdTokenErrorResponseBody>(std::string(R"({"code":)") + code +
                                                            R"(,"message":"m","status":"s"})"));
  }
  for (const char* code : {"-1", "4294967296", "400.5"}) {
    EXPECT_FALSE(json::decode_text<IdTokenErrorResponseBody>(std::string(R"({"code":)") + code +
                                                             R"(,"message":"m","status":"s"})"))
        << code;
  }
  // An empty users list reads fine; load_user_with_refresh_token treats it as no account.
  auto none = json::decode_text<AccountsLookupResponse>(R"({"users":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->users.empty());
}

TEST(CredentialRecords, FurtherKeysOfAnAccountNeverReachTheCache) {
  // The extra key is dropped on reading, so the written record equals one made without it.
  auto user = json::decode_text<User>(R"({"localId":"u1","email":"ada@example.com","secret":"x"})");
  ASSERT_TRUE(user);
  UserCredentials c = sample();
  c.user = *user;
  EXPECT_EQ(*write_user_credentials(c), *write_user_credentials(sample()));
}

TEST(CredentialRecords, TheAuthenticatedUserFillsGaps) {
  UserCredentials c = sample();
  AuthenticatedUser bare = to_authenticated_user(c);
  // With no display name, the name falls back to the email; a missing photo becomes empty and a
  // missing verified flag becomes false.
  EXPECT_EQ(bare.name, "ada@example.com");
  EXPECT_EQ(bare.photo_url, "");
  EXPECT_FALSE(bare.email_verified);
  EXPECT_EQ(bare.token, "id-token");
  EXPECT_EQ(bare.user_id, "u1");
  EXPECT_EQ(bare.token_expires_at, DateTime::from_utc(kNoon + 3600, 0));
  c.user.display_name = "Ada";
  c.user.photo_url = "https://pictures.test/ada";
  c.user.email_verified = true;
  // A negative expires_in puts the expiry before refresh_time, here at kNoon - 60.
  c.id_token.expires_in = -60;
  AuthenticatedUser full = to_authenticated_user(c);
  EXPECT_EQ(full.name, "Ada");
  EXPECT_EQ(full.photo_url, "https://pictures.test/ada");
  EXPECT_TRUE(full.email_verified);
  EXPECT_EQ(full.token_expires_at, DateTime::from_utc(kNoon - 60, 0));
}

TEST(CredentialRecords, TheSignatureFollowsTheValuesNotTheirNotation) {
  // The 250 ms fraction makes the time's text carry .250, so the signature depends on it.
  const DateTime time = DateTime::from_utc(kNoon, 250'000'000);
  const std::string signature = *user_cache_signature(sample(), time, "saltsalt");
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Reordered keys, omitted optionals, the time in another offset and a refresh_time with nine
  // zero digits all read back to equal values, so recomputing over them gives the stored
  // signature.
  const std::string another_notation =
      R"({ "signature": ")" + signature + R"(", "time": "2026-01-01T13:00:00.25+01:00",
          "user_credentials": {"user": {"email": "ada@example.com", "localId": "u1"},
          "refresh_token": "refresh", "id_token": {"token": "id-token",
          "refresh_time": "2026-01-01T12:00:00.000000000Z", "expires_in": 3600}}})";
  auto cache = json::decode_text<UserCredentialsCache>(another_notation);
  ASSERT_TRUE(cache);
  EXPECT_EQ(*user_cache_signature(cache->user_credentials, cache->time, "saltsalt"),
            cache->signature);

  // Changing any one input (credentials, time or salt) changes the signature.
  UserCredentials changed = sample();
  changed.refresh_token = "refresh2";
  EXPECT_NE(*user_cache_signature(changed, time, "saltsalt"), signature);
  EXPECT_NE(*user_cache_signature(sample(), DateTime::from_utc(kNoon, 0), "saltsalt"), signature);
  EXPECT_NE(*user_cache_signature(sample(), time, "othersal"), signature);
}

TEST(CredentialRecords, ExpiryOutOfRangeHasNoInstantAndTheTokenIsDue) {
  // 9'223'372'036'854'776 s is just above INT64_MAX milliseconds (9'223'372'036'854'775.807 s), so
  // the sum has no instant and the token counts as due even at time zero.
  IdToken token{9'223'372'036'854'776, DateTime::from_utc(kNoon, 0), "t"};
  EXPECT_FALSE(expiry_of(token));
  EXPECT_TRUE(id_token_needs_refresh(token, DateTime::from_utc(0, 0)));
  // This value fits in milliseconds but lands in a year out of range, so there is still no expiry.
  token.expires_in = 9'000'000'000'000'000;
  EXPECT_FALSE(expiry_of(token));
  token.expires_in = 60;
  // Due means strictly after the expiry: at exactly kNoon + 60 the token is still good, and one
  // nanosecond later it is due.
  EXPECT_FALSE(id_token_needs_refresh(token, DateTime::from_utc(kNoon + 60, 0)));
  EXPECT_TRUE(id_token_needs_refresh(token, DateTime::from_utc(kNoon + 60, 1)));
}

TEST(SignInValues, DecimalTexts) {
  struct Case {
    const char* text;
    std::expected<std::int64_t, IntErrorKind> value;
  };
  // The sign is optional and nothing else may surround the digits. Overflow reports its side, and
  // INT64_MIN parses because the value is built on the negative side.
  for (const Case& c :
       {Case{"3600", 3600}, Case{"+3600", 3600}, Case{"-5", -5},
        Case{"9223372036854775807", INT64_MAX}, Case{"-9223372036854775808", INT64_MIN},
        Case{"", std::unexpected(IntErrorKind::Empty)},
        Case{"+", std::unexpected(IntErrorKind::InvalidDigit)},
        Case{"3600 ", std::unexpected(IntErrorKind::InvalidDigit)},
        Case{"1e3", std::unexpected(IntErrorKind::InvalidDigit)},
        Case{"9223372036854775808", std::unexpected(IntErrorKind::PosOverflow)},
        Case{"-9223372036854775809", std::unexpected(IntErrorKind::NegOverflow)}}) {
    EXPECT_EQ(parse_i64(c.text), c.value) << c.text;
  }
}

TEST(SignInValues, RefreshIntervalFromTheRemoteSetting) {
  // Wraps a JSON value as the remote parameter.
  auto flag = [](json::Value v) { return std::optional(defaults::Parameter{std::move(v), {}}); };
  using std::chrono::seconds;
  EXPECT_EQ(refresh_interval(flag(600)), seconds(600));
  // 2^63 does not fit an int64, so it is clamped to INT64_MAX seconds instead of wrapping.
  EXPECT_EQ(refresh_interval(flag(std::uint64_t{1} << 63)), seconds(INT64_MAX));
  // Below a minute the thread would post to the service without pause.
  EXPECT_EQ(refresh_interval(flag(0)), seconds(60));
  EXPECT_EQ(refresh_interval(flag(59)), seconds(60));
  // Strings, fractions, whole-valued floats such as 1200.0, negatives, null, booleans and
  // containers all fall back to the 1200 s default.
  for (json::Value refused : {json::Value("600"), json::Value(600.5), json::Value(1200.0),
                              json::Value(-5), json::Value(nullptr), json::Value(true),
                              json::Value::array({600}), json::Value::object()}) {
    EXPECT_EQ(refresh_interval(flag(refused)), seconds(1200)) << refused.dump();
  }
  // With no parameter at all the default applies too.
  EXPECT_EQ(refresh_interval(std::nullopt), seconds(1200));
}

TEST(SignInValues, BlankMeansUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
  EXPECT_TRUE(is_blank("\xe3\x80\x80"));  // U+3000
  EXPECT_TRUE(is_blank("\xc2\x85\xc2\xa0\xe2\x80\xa8"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // U+200B is no white space
}

TEST(RefreshTicker, DeliversOneIntervalApartAndRestartsAfterALateReceive) {
  using namespace std::chrono;
  const TickSchedule::Clock::time_point t0{hours(1)};
  // The points are made up on the steady clock, so the schedule is checked without sleeping.
  TickSchedule schedule(t0, seconds(60));
  EXPECT_EQ(schedule.next(), t0 + seconds(60));
  // In time: the next one follows the delivery time.
  EXPECT_EQ(schedule.deliver(t0 + seconds(10)), t0 + seconds(60));
  EXPECT_EQ(schedule.next(), t0 + seconds(120));
  // Late by several intervals: served at once, no burst of missed ticks.
  EXPECT_EQ(schedule.deliver(t0 + seconds(400)), t0 + seconds(120));
  // 460 = 400 + 60: the schedule restarts from the late call, not from the missed tick.
  EXPECT_EQ(schedule.next(), t0 + seconds(460));
  // A first delivery past the clock's end: never.
  EXPECT_FALSE(TickSchedule(t0, seconds(INT64_MAX)).next());
}

}  // namespace
}  // namespace auth::firebase

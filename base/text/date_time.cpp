/*
 * Parses RFC 3339 date-times at fixed positions into a UTC nanosecond time point, then applies an
 * optional fraction and a required zone. Formats a time point back as UTC with "Z", picking the
 * shortest exact fraction of 3, 6 or 9 digits.
 */
#include "base/text/date_time.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace text {
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // The bounds check comes first, so short input fails here instead of being read past its end.
  if (at + n > s.size()) return false;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
  // from_chars must take exactly n characters; a sign or a non-digit inside the field fails.
  return ec == std::errc() && end == s.data() + at + n;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    // The first fraction digit is tenths, 100000000 ns; after nine digits scale reaches 0, so any
    // further digits are consumed but add nothing.
    std::int64_t scale = 100000000;
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // For "27.0000015" the digit 1 adds 1000 ns and the digit 5 adds 500 ns, giving 1500 ns.
      frac += nanoseconds((s[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    // A dot with no digits, as in "27.Z", is refused.
    if (at == start) return std::nullopt;
  }
  minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    // Only "+hh:mm" is accepted: in "+0200" the character at at+3 is '0', not ':'.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // date.ok() refuses February 30; 60 seconds is let through for a leap second, while 24:00 is
  // refused.
  if (at != s.size() || !date.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // The offset is subtracted: 01:15 at +02:00 gives 23:15 on the day before, and -00:30 turns
  // 09:15 into 09:45.
  return sys_days(date) + hours(h) + minutes(mi) + seconds(se) + frac - offset;
}

std::string format_rfc3339(UtcTime time) {
  using namespace std::chrono;
  // floor rather than truncation, so that times before 1970 still get a time of day of zero or
  // more: -1.5 s gives 1969-12-31 and 23:59:58.5.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  const auto nanos = clock.subseconds().count();
  std::string fraction;
  // 500000000 ns is a whole number of milliseconds, giving ".500"; 250000 ns is whole microseconds
  // only, giving ".000250".
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     fraction);
}

}  // namespace text

/*
 * Reads and writes date-time texts, converting between calendar dates and a count of days since
 * 1970-01-01. Parser walks the text once with a single forward cursor: date, separator, time,
 * optional fraction, then zone. It then checks ranges and the calendar before building a DateTime
 * from UTC seconds. The writers go the other way: local_text shifts the instant by an offset,
 * splits it into days and seconds of the day, and turns the days back into a date with
 * civil_from_days. The two public writers then add "Z" or the offset.
 */
#include "base/date_time/date_time.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <optional>

namespace date_time {
namespace {

// Years are accepted only within plus or minus this bound; the signed year reader also stops
// growing its value once past it.
constexpr int64_t kMaxYear = 262143;

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counting the year from March puts the leap day last, so January and February belong to the
  // year before. Worked: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years subtract 399 to round the era down: y -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil: day 0 comes back as 1970-01-01, and day -1 as 1969-12-31 (era 4, doe
// 135079, yoe 369, doy 305, mp 9, day 31, month 12).
Civil civil_from_days(int64_t z) {
  z += 719468;
  // Subtracting 146096 rounds the era down for negative day counts, as in days_from_civil.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // mp counts months from March, so months 1 and 2 belong to the following civil year.
  return {y + (m <= 2), m, d};
}

// Remainders of multiples are zero even for negative years, so year 0 and year -4 count as leap
// years.
bool is_leap_year(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
  // m must be 1 to 12 for the table lookup; run checks the month range before calling this.
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// A one-use reader over a borrowed view. pos_ only moves forward, and error_, once set, replaces
// the position-based message in fail().
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Blanks may stand before each number and separator because expect and read_number skip them;
  // the separator "T" must be upper case.
  std::expected<DateTime, std::string> run() {
    // Date.
    skip_blanks();
    auto year = read_year();
    std::optional<int64_t> month, day;
    if (!year || !read_two_after('-', month, day)) return fail();
    // A date with nothing after it gets its own message rather than kTooShort.
    if (at_end()) return std::unexpected(std::string(kNotEnough));
    // Separator: "T" or one blank.
    const char sep = text_[pos_];
    // Only "T" or one whitespace character separates date and time; "t" or "X" is refused with
    // kInvalidCharacters.
    if (sep != 'T' && !is_blank(sep)) return std::unexpected(std::string(kInvalidCharacters));
    ++pos_;
    // Time.
    skip_blanks();
    auto hour = read_number(1, 2);
    std::optional<int64_t> minute, second;
    if (!hour || !read_two_after(':', minute, second)) return fail();
    int64_t nanos = 0;
    // The fraction must follow the seconds directly; a blank before the dot sends the dot to
    // read_offset, which refuses it.
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      size_t digits = 0;
      while (!at_end() && is_digit(text_[pos_])) {
        // Digits past the ninth are consumed but dropped, then the value is scaled to nine places:
        // ".1" reads 1 and becomes 100000000 nanoseconds.
        if (digits < 9) nanos = nanos * 10 + (text_[pos_] - '0');
        ++digits;
        ++pos_;
      }
      // A dot without digits fails; in ".Z" the cursor still stands on "Z", so the message is
      // kInvalidCharacters.
      if (digits == 0) return fail();
      for (size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    // Zone.
    skip_blanks();
    auto offset = read_offset();
    // A missing zone fails with the cursor at the end, so the message is kTooShort.
    if (!offset) return fail();
    skip_blanks();
    if (!at_end()) return std::unexpected(std::string(kTrailing));

    // Ranges, then the calendar.
    if (*year < -kMaxYear || *year > kMaxYear || *month < 1 || *month > 12 || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
      return std::unexpected(std::string(kOutOfRange));
    }
    // Ranges are checked first so that days_in_month only sees months 1 to 12. A day within 1 to
    // 31 can still be impossible, as 2021-02-30 or 2021-02-29.
    if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) {
      return std::unexpected(std::string(kImpossible));
    }
    // Second 60 is stored as 59 with the leap flag, so the seconds count stays continuous;
    // local_text adds the 1 back when writing.
    const bool leap = *second == 60;
    const int64_t local_seconds =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
        *hour * 3600 + *minute * 60 + (leap ? 59 : *second);
    // The offset is seconds east of UTC, so it is subtracted: 14:48:33+05:30 is 09:18:33 UTC. It
    // fits int32 since read_offset caps it at 23 hours 59 minutes.
    const int64_t utc_seconds = local_seconds - *offset;
    return DateTime(utc_seconds, static_cast<uint32_t>(nanos), static_cast<int32_t>(*offset), leap);
  }

 private:
  static bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_blanks() {
    while (!at_end() && is_blank(text_[pos_])) ++pos_;
  }

  // The failure of the last step: the text ended, or an unexpected character.
  std::unexpected<std::string> fail() const {
    // Only read_offset sets error_, for an out-of-range offset; that message wins over the one
    // chosen by position.
    if (error_) return std::unexpected(*error_);
    return std::unexpected(std::string(at_end() ? kTooShort : kInvalidCharacters));
  }

  // Stops after max_digits even if more digits follow, leaving them for the next step to refuse.
  // Fewer than min_digits fails, with any blanks skipped before them left consumed.
  std::optional<int64_t> read_number(size_t min_digits, size_t max_digits) {
    skip_blanks();
    int64_t value = 0;
    size_t digits = 0;
    while (digits < max_digits && !at_end() && is_digit(text_[pos_])) {
      value = value * 10 + (text_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    if (digits < min_digits) return std::nullopt;
    return value;
  }

  // A signed year takes any number of digits; an unsigned one takes at most four. So in
  // "12345-05-25" the read stops at 1234 and the following "5" is refused where "-" is expected.
  // No blanks are skipped here; run skips them first.
  std::optional<int64_t> read_year() {
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      const bool negative = text_[pos_] == '-';
      ++pos_;
      int64_t value = 0;
      size_t digits = 0;
      while (!at_end() && is_digit(text_[pos_])) {
        // Saturate: anything this long is out of range anyway.
        if (value <= kMaxYear) value = value * 10 + (text_[pos_] - '0');
        ++digits;
        ++pos_;
      }
      if (digits == 0) return std::nullopt;
      return negative ? -value : value;
    }
    return read_number(1, 4);
  }

  // Skipping blanks first is what lets blanks stand before every separator.
  bool expect(char c) {
    skip_blanks();
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Two numbers of one or two digits, each after `separator`.
  bool read_two_after(char separator, std::optional<int64_t>& first,
                      std::optional<int64_t>& second) {
    if (!expect(separator)) return false;
    first = read_number(1, 2);
    if (!first || !expect(separator)) return false;
    second = read_number(1, 2);
    return second.has_value();
  }

  // Offset in seconds east of UTC.
  std::optional<int64_t> read_offset() {
    // Accepts "Z", "z", "UTC" in any case, or a sign, two hour digits, any run of ":" and blanks,
    // and two minute digits. "+0000", "+00:00" and "+00 : 00" all read as 0.
    if (at_end()) return std::nullopt;
    const char c = text_[pos_];
    if (c == 'Z' || c == 'z') {
      ++pos_;
      return 0;
    }
    // The three-letter check runs before the sign test, and a sign followed by digits can never
    // spell "UTC".
    if (text_.size() - pos_ >= 3) {
      std::string word(text_.substr(pos_, 3));
      for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (word == "UTC") {
        pos_ += 3;
        return 0;
      }
    }
    if (c != '+' && c != '-') return std::nullopt;
    const int64_t sign = c == '-' ? -1 : 1;
    ++pos_;
    auto two_digits = [&]() -> std::optional<int64_t> {
      // With fewer than two characters left, the cursor jumps to the end so fail() reports
      // kTooShort; "+05" fails on its minutes this way.
      if (text_.size() - pos_ < 2) {
        pos_ = text_.size();
        return std::nullopt;
      }
      if (!is_digit(text_[pos_]) || !is_digit(text_[pos_ + 1])) return std::nullopt;
      int64_t v = (text_[pos_] - '0') * 10 + (text_[pos_ + 1] - '0');
      pos_ += 2;
      return v;
    };
    auto hours = two_digits();
    if (!hours) return std::nullopt;
    while (!at_end() && (text_[pos_] == ':' || is_blank(text_[pos_]))) ++pos_;
    auto minutes = two_digits();
    if (!minutes) return std::nullopt;
    // Limiting hours to 23 and minutes to 59 keeps every offset under one day.
    if (*minutes > 59 || *hours > 23) {
      error_ = std::string(kOutOfRange);
      return std::nullopt;
    }
    // Example: "-07:00" gives -1 * (7 * 3600 + 0) = -25200; "-00:30" gives -1800.
    return sign * (*hours * 3600 + *minutes * 60);
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<DateTime, std::string> DateTime::parse(std::string_view text) {
  return Parser(text).run();
}

DateTime DateTime::from_utc(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  return from_utc(seconds.time_since_epoch().count(),
                  static_cast<uint32_t>((time - seconds).count()));
}

// Date, "T", time and fraction of the local time at `offset_seconds`.
std::string DateTime::local_text(int32_t offset_seconds) const {
  const int64_t nanos = nanos_;
  const int64_t local = utc_seconds_ + offset_seconds;
  // Division and remainder truncate toward zero, so a negative remainder is moved into the
  // previous day: local -1 becomes day -1 at 86399 seconds, 1969-12-31T23:59:59.
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil date = civil_from_days(days);
  const int64_t hour = rest / 3600;
  const int64_t minute = rest % 3600 / 60;
  // A leap second was stored as 59, so 1 is added back to write 60.
  const int64_t second = rest % 60 + (leap_second_ ? 1 : 0);

  std::string out;
  // Years 0 to 9999 take four digits; others take a sign and at least four digits, e.g. -1 as
  // "-0001" and 12345 as "+12345".
  if (date.year >= 0 && date.year <= 9999) {
    out = fmt::format("{:04}", date.year);
  } else {
    out = fmt::format("{:+05}", date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, hour, minute, second);
  if (nanos != 0) {
    // Writes the shortest of 3, 6 or 9 digits that is exact: 250000000 gives ".250", 250000 gives
    // ".000250", and 123456700 gives ".123456700".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out;
}

std::string DateTime::to_utc_string() const {
  return local_text(0) + "Z";
}

std::string DateTime::to_offset_string() const {
  std::string out = local_text(offset_seconds_);
  const int32_t abs_offset = std::abs(offset_seconds_);
  // Offset zero is written "+00:00", never "-" or "Z".
  out += offset_seconds_ < 0 ? '-' : '+';
  out += fmt::format("{:02}:{:02}", abs_offset / 3600, abs_offset % 3600 / 60);
  // Seconds appear only when present: an offset of 3661 is written "+01:01:01".
  if (abs_offset % 60 != 0) out += fmt::format(":{:02}", abs_offset % 60);
  return out;
}

// Offsets are not compared, so the same instant at two offsets is equivalent but not ==. The leap
// flag breaks a tie in seconds and nanoseconds, putting 23:59:60 after 23:59:59.
std::weak_ordering DateTime::operator<=>(const DateTime& other) const {
  if (auto c = utc_seconds_ <=> other.utc_seconds_; c != 0) return c;
  if (auto c = nanos_ <=> other.nanos_; c != 0) return c;
  return static_cast<int>(leap_second_) <=> static_cast<int>(other.leap_second_);
}

}  // namespace date_time

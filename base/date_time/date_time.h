#pragma once
// A date and time with a fixed offset from UTC: the instant, to the
// nanosecond, and the offset that it was read or made with. Two values compare
// by instant. One lenient reader serves every date-time text the program
// reads (web records, stored files, preference objects); two written forms
// serve its writers: the held offset ("+02:00", also "+00:00"), or the
// instant in UTC with "Z".

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace date_time {

class DateTime {
 public:
  DateTime() = default;
  // `utc_seconds` since 1970-01-01T00:00:00Z plus `nanos` (below 10^9). A
  // leap second is kept as second 59 of its minute with `leap_second` set.
  DateTime(int64_t utc_seconds, uint32_t nanos, int32_t offset_seconds, bool leap_second = false)
      : utc_seconds_(utc_seconds),
        nanos_(nanos),
        offset_seconds_(offset_seconds),
        leap_second_(leap_second) {}

  // An instant in UTC (offset zero); `nanos` below 10^9.
  static DateTime from_utc(int64_t utc_seconds, uint32_t nanos) {
    return DateTime(utc_seconds, nanos, 0);
  }
  static DateTime from_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);

  // Reads the text; the error is one of the parser's fixed messages below.
  // Accepted: date with "-", "T" or one blank, time with ":" and an optional
  // fraction (nine digits kept, more dropped), then "Z", "z", "UTC" in any
  // case, or a signed offset of hours and minutes; blanks may stand between
  // the parts.
  static std::expected<DateTime, std::string> parse(std::string_view text);

  // Local date and time at the held offset, then the offset, never "Z":
  // 2021-05-25T15:38:00+00:00. A fraction only when it is not zero, in 3, 6
  // or 9 digits; the offset's seconds only when it has any.
  std::string to_offset_string() const;
  // The instant in UTC, then "Z": 2021-05-25T15:38:00.250Z.
  std::string to_utc_string() const;
  // The same instant held at offset zero.
  DateTime to_utc() const { return DateTime(utc_seconds_, nanos_, 0, leap_second_); }

  // Years far from 1970 do not fit a 64-bit count of nanoseconds, so the
  // instant is held as seconds and nanoseconds.
  int64_t utc_seconds() const { return utc_seconds_; }
  uint32_t nanos() const { return nanos_; }
  std::chrono::sys_seconds utc_time() const {
    return std::chrono::sys_seconds(std::chrono::seconds(utc_seconds_));
  }
  int32_t offset_seconds() const { return offset_seconds_; }
  bool leap_second() const { return leap_second_; }

  // By instant, whatever the offsets (a leap second comes after its :59).
  std::weak_ordering operator<=>(const DateTime& other) const;
  // Equal records carry the same instant and the same offset.
  bool same_value(const DateTime& other) const {
    return utc_seconds_ == other.utc_seconds_ && nanos_ == other.nanos_ &&
           offset_seconds_ == other.offset_seconds_ && leap_second_ == other.leap_second_;
  }
  bool operator==(const DateTime& other) const { return same_value(other); }

 private:
  std::string local_text(int32_t offset_seconds) const;

  int64_t utc_seconds_ = 0;
  uint32_t nanos_ = 0;
  int32_t offset_seconds_ = 0;
  bool leap_second_ = false;
};

// The parser's messages.
inline constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
inline constexpr std::string_view kNotEnough = "input is not enough for unique date and time";
inline constexpr std::string_view kTooShort = "premature end of input";
inline constexpr std::string_view kTrailing = "trailing input";
inline constexpr std::string_view kOutOfRange = "input is out of range";
inline constexpr std::string_view kImpossible = "no possible date and time matching input";

}  // namespace date_time

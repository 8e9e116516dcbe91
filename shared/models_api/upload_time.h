#pragma once
// A date and time with a fixed offset from UTC, as the models service writes
// a model's upload time. The value keeps the instant and the offset that it
// was read with; two values compare by instant.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace models_api {

class UploadTime {
 public:
  UploadTime() = default;
  // `utc_seconds` since 1970-01-01T00:00:00Z plus `nanos` (below 10^9). A
  // leap second is kept as second 59 of its minute with `leap_second` set.
  UploadTime(int64_t utc_seconds, uint32_t nanos, int32_t offset_seconds, bool leap_second = false)
      : utc_seconds_(utc_seconds),
        nanos_(nanos),
        offset_seconds_(offset_seconds),
        leap_second_(leap_second) {}

  // Reads the text; the error is one of the parser's fixed messages.
  static std::expected<UploadTime, std::string> parse(std::string_view text);

  // Local date and time at the held offset, then the offset:
  // 2021-05-25T15:38:00+00:00, with a fraction only when it is not zero.
  std::string to_string() const;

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
  std::weak_ordering operator<=>(const UploadTime& other) const;
  // Equal records carry the same instant and the same offset.
  bool same_value(const UploadTime& other) const {
    return utc_seconds_ == other.utc_seconds_ && nanos_ == other.nanos_ &&
           offset_seconds_ == other.offset_seconds_ && leap_second_ == other.leap_second_;
  }
  bool operator==(const UploadTime& other) const { return same_value(other); }

 private:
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

}  // namespace models_api

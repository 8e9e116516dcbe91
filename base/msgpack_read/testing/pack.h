#pragma once
// MessagePack bytes for tests, marker by marker, so that a fixture can use a
// form that an encoder would not choose (a map 16 of two entries, a uint 64
// of 1, an int 8 that is not negative, a name as a byte string).

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace msgpack_read::testing {

class Pack {
 public:
  // Width 0: the smallest form; 8, 16, 32 or 64: that marker.
  Pack& uint(std::uint64_t v, int width = 0) {
    if (width == 0) {
      if (v < 128) return byte(static_cast<std::uint8_t>(v));
      width = v <= 0xff ? 8 : v <= 0xffff ? 16 : v <= 0xffffffff ? 32 : 64;
    }
    return sized(width == 8 ? 0xcc : width == 16 ? 0xcd : width == 32 ? 0xce : 0xcf, v, width);
  }
  // A signed marker (negative fixint only for -32..-1 at width 0).
  Pack& sint(std::int64_t v, int width = 8) {
    if (width == 0) return byte(static_cast<std::uint8_t>(v));
    return sized(width == 8    ? 0xd0
                 : width == 16 ? 0xd1
                 : width == 32 ? 0xd2
                               : 0xd3,
                 static_cast<std::uint64_t>(v), width);
  }
  Pack& nil() { return byte(0xc0); }
  Pack& boolean(bool v) { return byte(v ? 0xc3 : 0xc2); }
  Pack& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return sized(0xcb, bits, 64);
  }
  Pack& str(std::string_view s, int width = 0) {
    if (width == 0 && s.size() < 32) {
      byte(static_cast<std::uint8_t>(0xa0 | s.size()));
    } else {
      if (width == 0) width = s.size() <= 0xff ? 8 : s.size() <= 0xffff ? 16 : 32;
      sized(width == 8 ? 0xd9 : width == 16 ? 0xda : 0xdb, s.size(), width);
    }
    return raw(s);
  }
  Pack& bin(std::string_view s) {
    sized(0xc4, s.size(), 8);
    return raw(s);
  }
  Pack& array(std::size_t n, int width = 0) {
    if (width == 0 && n < 16) return byte(static_cast<std::uint8_t>(0x90 | n));
    return sized(width == 32 ? 0xdd : 0xdc, n, width == 32 ? 32 : 16);
  }
  Pack& map(std::size_t n, int width = 0) {
    if (width == 0 && n < 16) return byte(static_cast<std::uint8_t>(0x80 | n));
    return sized(width == 32 ? 0xdf : 0xde, n, width == 32 ? 32 : 16);
  }
  Pack& byte(std::uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  Pack& raw(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Pack& raw(const Pack& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // A marker, then `v` big-endian in `width` bits.
  Pack& sized(std::uint8_t marker, std::uint64_t v, int width) {
    byte(marker);
    for (int shift = width - 8; shift >= 0; shift -= 8) {
      byte(static_cast<std::uint8_t>(v >> shift));
    }
    return *this;
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace msgpack_read::testing

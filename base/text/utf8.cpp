/*
 * Classifies the sequence at a byte offset in one place, step_at, so that validation, sequence
 * lengths and lossy conversion agree on what is malformed. validate_utf8 skips ASCII eight bytes
 * at a time before each step and reports the first bad sequence. to_utf8_lossy steps through every
 * byte and puts U+FFFD in place of each bad part. append_utf8 encodes a code point at the width
 * its range needs.
 */
#include "base/text/utf8.h"

#include <fmt/format.h>

#include <cstring>

namespace text {
namespace {

// The sequence at `at`: its length, or 0 and the length of the bad part
// (absent when the text ends inside a sequence that could have been valid).
struct Step {
  std::size_t length;
  std::optional<std::size_t> error_len;
};

Step step_at(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = byte(at);
  if (first < 0x80) return {1, {}};
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) lo = 0xA0;  // overlong
    if (first == 0xED) hi = 0x9F;  // UTF-16 surrogate
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;  // overlong
    if (first == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes, 0xC0, 0xC1 and 0xF5 and above start no sequence: the bad part is that
    // one byte.
    return {0, 1};
  }
  if (at + 1 >= s.size()) return {0, std::nullopt};
  // Failing the narrowed second-byte range marks only the lead as bad, as for "\xED\xA0\x80" with
  // error length 1.
  if (byte(at + 1) < lo || byte(at + 1) > hi) return {0, 1};
  for (std::size_t k = 2; k < width; ++k) {
    if (at + k >= s.size()) return {0, std::nullopt};
    // A later byte that is not a continuation ends the bad part just before it: for
    // "\xF0\x9F\x98\x28", k is 3.
    if ((byte(at + k) & 0xC0) != 0x80) return {0, k};
  }
  return {width, {}};
}

// Runs of ASCII are the common case; skips them eight bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t at) {
  while (at + 8 <= s.size()) {
    unsigned long long chunk;
    std::memcpy(&chunk, s.data() + at, 8);
    // A high bit in any of the eight bytes stops the skip at the chunk's start, and step_at then
    // checks each byte from there, so a bad byte is still found at its exact offset.
    if (chunk & 0x8080808080808080ULL) break;
    at += 8;
  }
  return at;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  return step_at(text, at).length;
}

bool is_valid_utf8(std::string_view text) {
  return !validate_utf8(text).has_value();
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i = skip_ascii(bytes, i);
    if (i >= bytes.size()) break;
    const Step step = step_at(bytes, i);
    if (step.length == 0) return Utf8Error{i, step.error_len};
    i += step.length;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                       error.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = step_at(bytes, i);
    if (step.length > 0) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      out += "\xEF\xBF\xBD";
      // Without error_len the text ends inside a sequence, so the rest is consumed and gets one
      // U+FFFD.
      i += step.error_len.value_or(bytes.size() - i);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // The lead byte carries the high bits and each later byte six more behind 10: U+00E9 gives 0xC3
  // 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace text

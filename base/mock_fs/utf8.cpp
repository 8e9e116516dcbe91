/*
 * Checks bytes as UTF-8 one sequence at a time. step_at measures the well-formed sequence at a
 * position or says why there is none. validate_utf8 stops at the first failure, and to_utf8_lossy
 * copies good sequences and puts a fixed three-byte marker in place of each bad one.
 */
#include "base/mock_fs/utf8.h"

namespace mock_fs {
namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the valid sequence at `i`, or the error for it.
struct Step {
  size_t length;  // 0 when bad
  Utf8Error error;
};

Step step_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto bad = [&](std::optional<size_t> len) { return Step{0, Utf8Error{i, len}}; };
  unsigned char first = byte(i);
  if (first < 0x80) return {1, {}};
  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // The lead-byte ranges and the narrowed second-byte ranges for E0, ED, F0 and F4 follow the
  // UTF-8 well-formed table, refusing overlong forms, surrogates and values beyond the Unicode
  // maximum.
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    return bad(1);
  }
  // Running out of bytes gives an unknown length, and a bad byte at offset k gives length k; for
  // E2 82 at the end of input, width is 3 and offset 2 is past the end, so no length is given.
  if (i + 1 >= s.size()) return bad(std::nullopt);
  if (byte(i + 1) < lo || byte(i + 1) > hi) return bad(1);
  for (size_t k = 2; k < width; ++k) {
    if (i + k >= s.size()) return bad(std::nullopt);
    if (!is_continuation(byte(i + k))) return bad(k);
  }
  return {width, {}};
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    Step step = step_at(bytes, i);
    if (step.length == 0) return step.error;
    i += step.length;
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    Step step = step_at(bytes, i);
    if (step.length > 0) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      out += "\xEF\xBF\xBD";
      // With no known length the whole rest of the input is skipped, so a truncated tail becomes
      // one marker.
      i += step.error.error_len.value_or(bytes.size() - i);
    }
  }
  return out;
}

}  // namespace mock_fs

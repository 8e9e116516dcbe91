#pragma once
// UTF-8 checks for texts that come from outside: files, names, requests, JSON.
// Overlong forms, UTF-16 surrogates and code points above U+10FFFF are refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

struct Utf8Error {
  // Bytes before the first bad sequence.
  std::size_t valid_up_to = 0;
  // Length of the bad sequence (1 to 3); absent when the data ends inside a
  // sequence that could still have been valid.
  std::optional<std::size_t> error_len;
};

// Length of the well-formed sequence that starts at text[at], or 0 when the
// bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Absent when `bytes` is valid UTF-8.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// "invalid utf-8 sequence of 1 bytes from index 0",
// "incomplete utf-8 byte sequence from index 2".
std::string describe(const Utf8Error& error);

// Replaces every bad sequence by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace text

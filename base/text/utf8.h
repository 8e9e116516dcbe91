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

// The length (1 to 4) of the sequence that starts with `lead` in valid UTF-8.
inline std::size_t utf8_length_from_lead(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Decodes the character at text[pos] of text already known to be valid UTF-8
// and advances pos past it. Inline: tokenizing calls it for every character.
inline char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  const std::size_t length = utf8_length_from_lead(lead);
  char32_t c = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += length;
  return c;
}

}  // namespace text

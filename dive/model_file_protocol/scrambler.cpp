#include "dive/model_file_protocol/scrambler.h"

#include <cstdint>

namespace model_file_protocol {

// Our own key, fixed for every file this system writes or reads.
const std::string_view kScramblerKey =
    "MAKCNzmAPEsrvaV48I6I8onMOXt9Sa6v3cKTpu2Hl3UG3HMh6lTCt4TsmezmVQHGGHUKTZ9qt38jywVh"
    "NqrDMEpCGQZnzcZKHpkawPufeqKfNdP3bnY3gqjmrLU3koqX93z8VlDH8UQUwLZW0BurJsJZ1FbQZ6HE"
    "6611Kt06bU7yOaVxtrljNco09KJnKwSXpiCWKacYQI4i2ebyYAbGlA6bIdF64nuEmYLaXOz2MZ36ylMn"
    "QKOaNiRvr2TI8opDlnI6rh1pbxhqZnAvmUwKN9zTBX0ATA5GO2YiNz6tvw9ldWuQEWyQYMppXtuGWFR8"
    "pPSYSbcV5VZomMdUQfRwubJEXK3EBpM5pxbjiWzufBx9kjLNWtmvDD2qeEdyk99HTKdHBb84dYl58yjP"
    "F0tsAg9meLIXaN2NRgxF06U1EibvViL6rJS8kgiTYgO1hI9wgXzjka2ENlEdkPkmqKemdfykdhYsUvnu"
    "CkSZQNQz9uSh5AqrDl6aStIbP9MG4hCH";

namespace {

// Length of the UTF-8 sequence that starts with byte b (1 for stray bytes,
// which are carried over unchanged).
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) return 2;
  if ((b & 0xf0) == 0xe0) return 3;
  if ((b & 0xf8) == 0xf0) return 4;
  return 1;
}

}  // namespace

std::string xor_scramble_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  for (std::size_t at = 0; at < text.size(); ++position) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t len = sequence_length(lead);
    if (at + len > text.size()) len = 1;
    auto key = static_cast<std::uint32_t>(kScramblerKey[position % kScramblerKey.size()]);
    if (len == 1 && lead < 0x80) {
      out += static_cast<char>(lead ^ key);
    } else if (len == 2 && lead >= 0xc2 && lead <= 0xc3) {
      // U+0080..U+00FF: the key's 7 bits keep the result in the same range.
      std::uint32_t cp = ((lead & 0x1fu) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3fu);
      cp ^= key;
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out.append(text.substr(at, len));
    }
    at += len;
  }
  return out;
}

}  // namespace model_file_protocol

#include "base/text/utf8.h"
#include "dive/orvel/gpt_encoder.h"

namespace orvel {

std::expected<std::string, Error> decode_tokens(const GptEncoder& encoder,
                                                std::span<const TokenId> ids) {
  const TokenTexts& token_texts = *encoder.token_texts;
  const CharBytes& char_bytes = *encoder.char_bytes;
  std::string bytes;
  bytes.reserve(ids.size() * 4);
  for (TokenId id : ids) {
    auto text = token_texts.find(id);
    if (text == token_texts.end()) return std::unexpected(Error(ErrorKind::Variant::NoDecoding));
    const std::string& chars = text->second;
    size_t pos = 0;
    while (pos < chars.size()) {
      // Token texts are read from a file checked to be UTF-8.
      auto byte = char_bytes.find(text::decode_utf8(chars, pos));
      if (byte == char_bytes.end()) return std::unexpected(Error(ErrorKind::Variant::NoDecoding));
      bytes += static_cast<char>(byte->second);
    }
  }
  // Checked once over all ids, since a character may span several tokens.
  if (!text::is_valid_utf8(bytes)) return std::unexpected(Error(ErrorKind::Variant::InvalidUtf8));
  return bytes;
}

std::expected<std::string, Error> decode_token(const GptEncoder& encoder, TokenId id) {
  return decode_tokens(encoder, std::span<const TokenId>(&id, 1));
}

}  // namespace orvel

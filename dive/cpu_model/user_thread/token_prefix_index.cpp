#include "dive/cpu_model/user_thread/token_prefix_index.h"

#include <cstdint>

#include "base/text/utf8.h"

namespace cpu_model::user_thread {

std::span<const std::uint32_t> TokenPrefixIndex::lookup(std::string_view text) const {
  auto it = map_.find(text);
  if (it == map_.end()) return {};
  return it->second;
}

TokenPrefixIndex build_token_prefix_index(const orvel::GptEncoder& encoder) {
  TokenPrefixIndex index;
  // The count is read as a signed 32-bit number, as the vocabulary's ids are.
  auto count = static_cast<std::int32_t>(encoder.token_texts->size());
  std::string key;
  for (std::int32_t id = 0; id < count; ++id) {
    auto text = orvel::decode_token(encoder, static_cast<orvel::TokenId>(id));
    if (!text) continue;
    auto token = static_cast<std::uint32_t>(id);
    index.map_[std::string()].push_back(token);
    key.clear();
    std::size_t pos = 0;
    while (pos < text->size()) {
      std::size_t len = text::utf8_length_from_lead(static_cast<unsigned char>((*text)[pos]));
      key.append(*text, pos, len);
      pos += len;
      index.map_[key].push_back(token);
    }
  }
  return index;
}

const TokenPrefixIndex& token_prefix_index() {
  // A function-local static is initialised once; concurrent callers wait.
  static const TokenPrefixIndex index = build_token_prefix_index(orvel::shared_gpt_encoder());
  return index;
}

}  // namespace cpu_model::user_thread

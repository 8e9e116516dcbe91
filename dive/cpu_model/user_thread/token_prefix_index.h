#pragma once
// Which tokens may continue a partly typed token: for every text that begins
// some token's decoded text, the tokens whose text begins with it. Built once
// per process from the shared encoder, on the first search step that needs it,
// and read without locks afterwards.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dive/orvel/gpt_encoder.h"

namespace cpu_model::user_thread {

class TokenPrefixIndex {
 public:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::vector<std::uint32_t>, Hash, std::equal_to<>>;

  // The ascending ids of the tokens whose decoded text begins with `text`;
  // empty when `text` begins no token.
  std::span<const std::uint32_t> lookup(std::string_view text) const;
  const Map& map() const { return map_; }

 private:
  friend TokenPrefixIndex build_token_prefix_index(const orvel::GptEncoder& encoder);
  Map map_;
};

// Walks the encoder's vocabulary once: a token whose decoded text has c
// characters is listed under the c + 1 leading parts of it that end at a
// character boundary (the empty text included). Tokens that do not decode to
// valid UTF-8 on their own (pieces of a multi-byte character) are listed nowhere.
TokenPrefixIndex build_token_prefix_index(const orvel::GptEncoder& encoder);

// The process-wide index over the shared encoder, built by the first caller
// while concurrent callers wait.
const TokenPrefixIndex& token_prefix_index();

}  // namespace cpu_model::user_thread

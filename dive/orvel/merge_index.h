#pragma once
// MergeIndex: merge_ranks re-keyed by token ids, derived once from the shared
// tables. BPE symbols that are vocabulary tokens are then compared as ids
// instead of strings, which makes a pair lookup a probe in one flat array.
// Symbols outside the vocabulary (possible only with a damaged merge list)
// are looked up by text in merge_ranks itself, so results never differ.

#include <array>
#include <cstdint>
#include <vector>

#include "dive/orvel/gpt_encoder.h"

namespace orvel {

class MergeIndex {
 public:
  static constexpr int64_t kNoId = -1;

  struct Merge {
    size_t rank;
    int64_t merged_id;  // id of the concatenation (as unsigned), kNoId when it is no token
  };

  // The index is left empty (every lookup then goes by text) when two token
  // texts share an id, since an id would not name one symbol then.
  MergeIndex(const TokenIds& token_ids, const TokenTexts& token_texts,
             const MergeRanks& merge_ranks, const ByteChars& byte_chars);

  bool usable() const { return usable_; }

  // The merge of the pair of tokens (left, right), or nullptr when it has no
  // rank. Only for a usable index.
  const Merge* find(uint32_t left, uint32_t right) const {
    uint64_t key = (uint64_t{left} << 32) | right;
    for (size_t slot = mix(key) & mask_;; slot = (slot + 1) & mask_) {
      const Slot& s = slots_[slot];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.merge;
    }
  }
  // The token id of each byte's one-character symbol, kNoId when it has none.
  int64_t byte_id(uint8_t byte) const { return byte_ids_[byte]; }

  // Whether every token id fits 16 bits (those of GPT-2 do), so that
  // token_bytes() answers for each of them and BPE may keep ids that small.
  bool compact() const { return !token_bytes_.empty(); }
  static constexpr uint32_t kMaxCompactId = uint32_t{1} << 16;
  // How many bytes of a word the token stands for (its characters in the
  // byte alphabet). Only for a compact index.
  uint32_t token_bytes(uint32_t id) const { return token_bytes_[id]; }

 private:
  struct Slot {
    uint64_t key = 0;
    Merge merge{0, kNoId};
    bool used = false;
  };
  static uint64_t mix(uint64_t key) {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    return key;
  }

  bool usable_ = false;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::array<int64_t, 256> byte_ids_{};
  std::vector<uint32_t> token_bytes_;
};

}  // namespace orvel

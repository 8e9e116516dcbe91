/*
 * Builds, once from the encoder's tables, an open-addressed table from a pair of token ids to its
 * merge rank and merged id. It also records each byte's token id and, when every id is below
 * 65536, how many bytes each token covers. find() in the header probes these slots with the same
 * key layout, mix() and mask_. An early return leaves the index empty, so callers check usable()
 * first.
 */
#include "dive/orvel/merge_index.h"

#include <algorithm>
#include <bit>

#include "base/text/utf8.h"

namespace orvel {

MergeIndex::MergeIndex(const TokenIds& token_ids, const TokenTexts& token_texts,
                       const MergeRanks& merge_ranks, const ByteChars& byte_chars) {
  usable_ = token_texts.size() == token_ids.size();
  if (!usable_) return;
  // The capacity is a power of two at least twice the merge count: 3 merges give 8 slots. The
  // table is therefore at most half full, so a probe always reaches an empty slot and find()
  // stops.
  size_t capacity = std::bit_ceil(merge_ranks.size() * 2 + 2);
  slots_.resize(capacity);
  mask_ = capacity - 1;
  std::string joined;
  for (const auto& [pair, rank] : merge_ranks) {
    auto left = token_ids.find(pair.first);
    auto right = token_ids.find(pair.second);
    // A pair naming a non-token gets no slot; such symbols go by text in merge_ranks instead.
    if (left == token_ids.end() || right == token_ids.end()) continue;
    joined = pair.first;
    joined += pair.second;
    auto merged = token_ids.find(joined);
    // The left id fills the high 32 bits and the right id the low ones: ids 5 and 7 give
    // 0x0000000500000007, the same key that find() builds.
    uint64_t key = (uint64_t{static_cast<uint32_t>(left->second)} << 32) |
                   static_cast<uint32_t>(right->second);
    // Ids are unique here, so distinct pairs give distinct keys.
    size_t slot = mix(key) & mask_;
    while (slots_[slot].used) slot = (slot + 1) & mask_;
    slots_[slot].used = true;
    slots_[slot].key = key;
    slots_[slot].merge = {
        rank, merged == token_ids.end() ? kNoId : int64_t{static_cast<uint32_t>(merged->second)}};
  }
  uint32_t top = 0;
  bool small = true;
  for (const auto& [text, id] : token_ids) {
    // One negative id or one at or above 65536 makes the whole index non-compact.
    small = small && id >= 0 && static_cast<uint32_t>(id) < kMaxCompactId;
    top = std::max(top, static_cast<uint32_t>(id));
  }
  // When the index is not compact, token_bytes_ stays empty and compact() reports false.
  if (small) {
    // The array is indexed directly by id, so it spans 0..top, with zero for unused ids.
    token_bytes_.assign(size_t{top} + 1, 0);
    for (const auto& [text, id] : token_ids) {
      // One character of the byte alphabet per byte; continuation bytes start none.
      token_bytes_[static_cast<uint32_t>(id)] = static_cast<uint32_t>(
          std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    }
  }
  for (int b = 0; b < 256; ++b) {
    std::string text;
    // Each byte's alphabet character is encoded as UTF-8 so it can be looked up by text.
    text::append_utf8(text, byte_chars[b]);
    auto it = token_ids.find(text);
    byte_ids_[b] = it == token_ids.end() ? kNoId : int64_t{static_cast<uint32_t>(it->second)};
  }
}

}  // namespace orvel

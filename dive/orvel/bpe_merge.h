#pragma once
// Byte-level BPE of one word.
//
// The merge rule is the round rule of GPT-2: in each round the adjacent pair
// with the lowest rank is chosen, and all its occurrences are merged from the
// left without overlap; rounds repeat until no adjacent pair has a rank.
// Rescanning the whole word in each round costs time in the square of the
// word's length, which lets one long line (a megabyte of punctuation) stall a
// thread. BpeMerger replays the same rounds without rescanning: it files every
// adjacent pair with a rank in a bucket of that rank, and a round takes the
// bucket of the lowest rank, merges its pairs in text order while skipping
// those that an earlier merge of the round has changed, and only then files
// the pairs that its merges have made. The result is that of the round rule
// for every word and every merge table, at O(n log n) cost.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel/merge_index.h"

namespace orvel {

class BpeMerger {
 public:
  BpeMerger(const TokenIds& token_ids, const MergeRanks& ranks, const MergeIndex& index)
      : token_ids_(token_ids), ranks_(ranks), index_(index) {}

  // `mapped` is the word in the byte alphabet; `offsets` holds, for each of
  // its n characters, the byte offset where it starts, followed by
  // mapped.size(); `bytes` is the word itself. Appends the ids of the final
  // symbols to `ids`; false when one of them is no token.
  bool merge(std::string_view mapped, std::span<const uint32_t> offsets, std::string_view bytes,
             std::vector<TokenId>& ids);

 private:
  struct QueuedPair {
    int32_t left;        // node of the left symbol (its first character)
    int32_t right;       // node of the right symbol when filed
    int32_t right_next;  // node after the right symbol when filed
  };
  enum : uint8_t { kDead = 1, kHasId = 2 };

  void file_pair(int32_t left);
  std::string_view text(int32_t node) const {
    return mapped_.substr(offsets_[node], offsets_[next_[node]] - offsets_[node]);
  }
  // The id of a symbol's text, looked up by text.
  bool lookup_id(std::string_view symbol, TokenId& id) const;

  const TokenIds& token_ids_;
  const MergeRanks& ranks_;
  const MergeIndex& index_;

  // The word being merged: a linked list of symbols; node k starts at
  // character k, and n marks the end. A node's id is valid with kHasId.
  std::string_view mapped_;
  std::span<const uint32_t> offsets_;
  int32_t n_ = 0;
  std::vector<int32_t> next_, prev_;
  std::vector<TokenId> ids_;
  std::vector<uint8_t> flags_;
  // Pairs by rank; the heap holds each rank that has a bucket once.
  std::unordered_map<size_t, uint32_t> bucket_of_rank_;
  std::vector<std::vector<QueuedPair>> buckets_;
  std::vector<uint32_t> free_buckets_;
  std::vector<size_t> rank_heap_;
  std::vector<int32_t> merged_;
  std::string joined_;
};

}  // namespace orvel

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
//
// With the shipped vocabulary every symbol is a token, so a word is kept as
// one 16-bit token id per byte: a symbol's id stands at its first byte (also
// marked in a bit per byte) and at its last, and its length comes from the
// token. The pairs are queued as the byte offsets of their left symbols, so
// that a word costs about 2 bytes per byte, plus its queued pairs, and a
// megabyte word is no memory event. A table whose symbols are not all tokens
// is merged by text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel/merge_index.h"

namespace orvel {

// Queued pairs by rank: the lowest rank's bucket is taken out whole.
template <typename Entry>
class RankBuckets {
 public:
  bool empty() const { return rank_heap_.empty(); }
  // The bucket of `rank`, made when there is none.
  std::vector<Entry>& bucket(size_t rank);
  // Takes the lowest rank out of the ranks, setting `rank`, and gives the
  // index of its bucket. The bucket stays valid until release(index) or the
  // next bucket().
  uint32_t take_lowest(size_t& rank);
  std::vector<Entry>& at(uint32_t index) { return buckets_[index]; }
  // Empties the bucket for later ranks; a large one gives its memory back.
  void release(uint32_t index);

 private:
  std::unordered_map<size_t, uint32_t> bucket_of_rank_;
  std::vector<std::vector<Entry>> buckets_;
  std::vector<uint32_t> free_buckets_;
  // Each rank that has a bucket, once.
  std::vector<size_t> rank_heap_;
};

class BpeMerger {
 public:
  BpeMerger(const TokenIds& token_ids, const MergeRanks& ranks, const MergeIndex& index,
            const ByteChars& byte_chars)
      : token_ids_(token_ids), ranks_(ranks), index_(index), byte_chars_(&byte_chars) {}

  // Appends the ids of the final symbols of `word` to `ids`; false when one
  // of them is no token.
  bool merge(std::string_view word, std::vector<TokenId>& ids);

 private:
  // The merge with one id per byte; false, with nothing appended, when some
  // symbol would not be a token.
  bool merge_compact(std::string_view word, std::vector<TokenId>& ids);
  void file_compact(uint32_t left);
  uint32_t compact_end(uint32_t start) const { return start + index_.token_bytes(symbols_[start]); }
  bool starts_at(uint32_t k) const { return (start_bits_[k / 64] >> (k % 64) & 1) != 0; }
  void set_start(uint32_t k, bool start) {
    const uint64_t bit = uint64_t{1} << (k % 64);
    start_bits_[k / 64] = start ? start_bits_[k / 64] | bit : start_bits_[k / 64] & ~bit;
  }

  // `mapped` is the word in the byte alphabet; `offsets` holds, for each of
  // its n characters, the byte offset where it starts, followed by
  // mapped.size(); `bytes` is the word itself.
  bool merge_by_text(std::string_view mapped, std::span<const uint32_t> offsets,
                     std::string_view bytes, std::vector<TokenId>& ids);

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
  const ByteChars* byte_chars_;

  // The word being merged: a linked list of symbols; node k starts at
  // character k, and n marks the end. A node's id is valid with kHasId.
  std::string_view mapped_;
  std::span<const uint32_t> offsets_;
  int32_t n_ = 0;
  std::vector<int32_t> next_, prev_;
  std::vector<TokenId> ids_;
  std::vector<uint8_t> flags_;
  RankBuckets<QueuedPair> pairs_;
  std::vector<int32_t> merged_;
  std::string joined_;
  std::string mapped_word_;
  std::vector<uint32_t> offsets_of_word_;

  // The compact form: per byte, the id of the symbol that starts or ends
  // there, other bytes holding stale values; and a bit per byte set where a
  // symbol starts.
  uint32_t compact_n_ = 0;
  std::vector<uint16_t> symbols_;
  std::vector<uint64_t> start_bits_;
  RankBuckets<uint32_t> starts_;
  std::vector<uint32_t> merged_starts_;
};

}  // namespace orvel

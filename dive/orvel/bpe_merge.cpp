#include "dive/orvel/bpe_merge.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "base/text/utf8.h"

namespace orvel {

namespace {

// Buckets above this many entries are given back when taken out; smaller
// ones are kept for the ranks to come.
constexpr size_t kKeptBucketEntries = 4096;

}  // namespace

template <typename Entry>
std::vector<Entry>& RankBuckets<Entry>::bucket(size_t rank) {
  auto [slot, created] = bucket_of_rank_.try_emplace(rank, 0);
  if (created) {
    if (free_buckets_.empty()) {
      slot->second = static_cast<uint32_t>(buckets_.size());
      buckets_.emplace_back();
    } else {
      slot->second = free_buckets_.back();
      free_buckets_.pop_back();
    }
    rank_heap_.push_back(rank);
    std::push_heap(rank_heap_.begin(), rank_heap_.end(), std::greater<>{});
  }
  return buckets_[slot->second];
}

template <typename Entry>
uint32_t RankBuckets<Entry>::take_lowest(size_t& rank) {
  std::pop_heap(rank_heap_.begin(), rank_heap_.end(), std::greater<>{});
  rank = rank_heap_.back();
  rank_heap_.pop_back();
  auto slot = bucket_of_rank_.find(rank);
  const uint32_t index = slot->second;
  bucket_of_rank_.erase(slot);
  return index;
}

template <typename Entry>
void RankBuckets<Entry>::release(uint32_t index) {
  std::vector<Entry>& bucket = buckets_[index];
  if (bucket.capacity() > kKeptBucketEntries) {
    std::vector<Entry>().swap(bucket);
  } else {
    bucket.clear();
  }
  free_buckets_.push_back(index);
}

bool BpeMerger::lookup_id(std::string_view symbol, TokenId& id) const {
  auto it = token_ids_.find(symbol);
  if (it == token_ids_.end()) return false;
  id = static_cast<TokenId>(it->second);
  return true;
}

void BpeMerger::file_pair(int32_t left) {
  int32_t right = next_[left];
  if (right >= n_) return;
  size_t rank;
  if ((flags_[left] & flags_[right] & kHasId) != 0) {
    const MergeIndex::Merge* merge = index_.find(ids_[left], ids_[right]);
    if (merge == nullptr) return;
    rank = merge->rank;
  } else {
    auto it = ranks_.find(StringViewPair(text(left), text(right)));
    if (it == ranks_.end()) return;
    rank = it->second;
  }
  pairs_.bucket(rank).push_back({left, right, next_[right]});
}

bool BpeMerger::merge_by_text(std::string_view mapped, std::span<const uint32_t> offsets,
                              std::string_view bytes, std::vector<TokenId>& ids) {
  n_ = static_cast<int32_t>(offsets.size()) - 1;
  const bool by_id = index_.usable();
  mapped_ = mapped;
  offsets_ = offsets;
  next_.resize(n_);
  prev_.resize(n_);
  ids_.resize(n_);
  flags_.assign(n_, 0);
  for (int32_t k = 0; k < n_; ++k) {
    next_[k] = k + 1;
    prev_[k] = k - 1;
    int64_t id = by_id ? index_.byte_id(static_cast<uint8_t>(bytes[k])) : MergeIndex::kNoId;
    if (id != MergeIndex::kNoId) {
      ids_[k] = static_cast<TokenId>(id);
      flags_[k] = kHasId;
    }
  }
  // Every merge ends with no bucket in use, so the buckets of earlier words
  // are all free and empty here.
  for (int32_t k = 0; k + 1 < n_; ++k) file_pair(k);

  while (!pairs_.empty()) {
    size_t rank;
    const uint32_t index = pairs_.take_lowest(rank);
    std::vector<QueuedPair>& bucket = pairs_.at(index);
    // Pairs filed in one round arrive in text order; pairs of several rounds
    // need sorting.
    auto by_position = [](const QueuedPair& a, const QueuedPair& b) { return a.left < b.left; };
    if (!std::is_sorted(bucket.begin(), bucket.end(), by_position)) {
      std::sort(bucket.begin(), bucket.end(), by_position);
    }

    merged_.clear();
    for (const QueuedPair& pair : bucket) {
      // Skip a pair that an earlier merge has changed: its left symbol was
      // absorbed, or either symbol has grown.
      if ((flags_[pair.left] & kDead) != 0 || next_[pair.left] != pair.right ||
          next_[pair.right] != pair.right_next) {
        continue;
      }
      // The merged symbol's id, by id when both halves have one.
      uint8_t has_id = 0;
      TokenId id = 0;
      if ((flags_[pair.left] & flags_[pair.right] & kHasId) != 0) {
        const MergeIndex::Merge* merge = index_.find(ids_[pair.left], ids_[pair.right]);
        if (merge->merged_id != MergeIndex::kNoId) {
          id = static_cast<TokenId>(merge->merged_id);
          has_id = kHasId;
        }
      } else if (by_id) {
        joined_.assign(text(pair.left));
        joined_.append(text(pair.right));
        if (lookup_id(joined_, id)) has_id = kHasId;
      }
      next_[pair.left] = pair.right_next;
      if (pair.right_next < n_) prev_[pair.right_next] = pair.left;
      flags_[pair.right] = kDead;
      flags_[pair.left] = has_id;
      ids_[pair.left] = id;
      merged_.push_back(pair.left);
    }
    pairs_.release(index);

    // The pairs made by this round's merges take part from the next round on.
    // A merged node right after another one has its left pair filed already.
    for (size_t i = 0; i < merged_.size(); ++i) {
      int32_t k = merged_[i];
      if ((flags_[k] & kDead) != 0) continue;
      if (prev_[k] >= 0 && (i == 0 || merged_[i - 1] != prev_[k])) file_pair(prev_[k]);
      file_pair(k);
    }
  }

  for (int32_t k = 0; k < n_; k = next_[k]) {
    TokenId id;
    if ((flags_[k] & kHasId) != 0) {
      id = ids_[k];
    } else if (!lookup_id(text(k), id)) {
      return false;
    }
    ids.push_back(id);
  }
  return true;
}

bool BpeMerger::merge(std::string_view word, std::vector<TokenId>& ids) {
  if (merge_compact(word, ids)) return true;
  // Every byte's character takes one or two bytes of UTF-8.
  const ByteChars& byte_chars = *byte_chars_;
  mapped_word_.clear();
  offsets_of_word_.resize(word.size() + 1);
  for (size_t i = 0; i < word.size(); ++i) {
    offsets_of_word_[i] = static_cast<uint32_t>(mapped_word_.size());
    text::append_utf8(mapped_word_, byte_chars[static_cast<unsigned char>(word[i])]);
  }
  offsets_of_word_[word.size()] = static_cast<uint32_t>(mapped_word_.size());
  return merge_by_text(mapped_word_, offsets_of_word_, word, ids);
}

void BpeMerger::file_compact(uint32_t left) {
  const uint32_t right = compact_end(left);
  if (right >= compact_n_) return;
  const MergeIndex::Merge* merge = index_.find(symbols_[left], symbols_[right]);
  if (merge != nullptr) starts_.bucket(merge->rank).push_back(left);
}

bool BpeMerger::merge_compact(std::string_view word, std::vector<TokenId>& ids) {
  if (!index_.usable() || !index_.compact() ||
      word.size() >= std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  const auto n = static_cast<uint32_t>(word.size());
  compact_n_ = n;
  symbols_.resize(n);
  start_bits_.assign(n / 64 + 1, ~uint64_t{0});
  for (uint32_t k = 0; k < n; ++k) {
    const int64_t id = index_.byte_id(static_cast<uint8_t>(word[k]));
    if (id == MergeIndex::kNoId) return false;
    symbols_[k] = static_cast<uint16_t>(id);
  }
  // The first pairs are counted before they are filed, so that a long word's
  // buckets are made at their size instead of doubling into it.
  if (n > kKeptBucketEntries) {
    std::unordered_map<size_t, uint32_t> counts;
    for (uint32_t k = 0; k + 1 < n; ++k) {
      const MergeIndex::Merge* merge = index_.find(symbols_[k], symbols_[k + 1]);
      if (merge != nullptr) ++counts[merge->rank];
    }
    for (const auto& [rank, count] : counts) starts_.bucket(rank).reserve(count);
  }
  for (uint32_t k = 0; k + 1 < n; ++k) file_compact(k);

  while (!starts_.empty()) {
    size_t rank;
    const uint32_t index = starts_.take_lowest(rank);
    std::vector<uint32_t>& bucket = starts_.at(index);
    if (!std::is_sorted(bucket.begin(), bucket.end())) std::sort(bucket.begin(), bucket.end());
    // A queued pair still stands when its left symbol still starts there and
    // the pair it now forms is the pair of this rank: symbols only grow, and
    // a grown symbol is another token, so another pair.
    size_t merges = 0;
    for (const uint32_t left : bucket) {
      if (!starts_at(left)) continue;
      const uint32_t right = compact_end(left);
      if (right >= n) continue;
      const MergeIndex::Merge* merge = index_.find(symbols_[left], symbols_[right]);
      if (merge == nullptr || merge->rank != rank) continue;
      if (merge->merged_id == MergeIndex::kNoId) {
        // A symbol that is no token: the word is merged by text instead.
        starts_.release(index);
        while (!starts_.empty()) starts_.release(starts_.take_lowest(rank));
        return false;
      }
      const auto merged = static_cast<uint16_t>(merge->merged_id);
      const uint32_t last = compact_end(right) - 1;
      set_start(right, false);
      symbols_[last] = merged;
      symbols_[left] = merged;
      bucket[merges++] = left;
    }
    bucket.resize(merges);
    merged_starts_.swap(bucket);
    starts_.release(index);

    // The pairs made by this round's merges take part from the next round on.
    // A merged symbol right after another one has its left pair filed already.
    for (size_t i = 0; i < merged_starts_.size(); ++i) {
      const uint32_t k = merged_starts_[i];
      if (k > 0) {
        const uint32_t before = k - index_.token_bytes(symbols_[k - 1]);
        if (i == 0 || merged_starts_[i - 1] != before) file_compact(before);
      }
      file_compact(k);
    }
    if (merged_starts_.capacity() > kKeptBucketEntries)
      std::vector<uint32_t>().swap(merged_starts_);
  }

  for (uint32_t k = 0; k < n; k = compact_end(k)) ids.push_back(symbols_[k]);
  if (symbols_.capacity() > kKeptBucketEntries) {
    std::vector<uint16_t>().swap(symbols_);
    std::vector<uint64_t>().swap(start_bits_);
  }
  return true;
}

}  // namespace orvel

#include "dive/orvel/bpe_merge.h"

#include <algorithm>
#include <functional>

namespace orvel {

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
  buckets_[slot->second].push_back({left, right, next_[right]});
}

bool BpeMerger::merge(std::string_view mapped, std::span<const uint32_t> offsets,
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
  // Every call ends with no bucket in use, so the buckets of earlier words
  // are all free and empty here.
  for (int32_t k = 0; k + 1 < n_; ++k) file_pair(k);

  while (!rank_heap_.empty()) {
    std::pop_heap(rank_heap_.begin(), rank_heap_.end(), std::greater<>{});
    const size_t rank = rank_heap_.back();
    rank_heap_.pop_back();
    auto slot = bucket_of_rank_.find(rank);
    const uint32_t index = slot->second;
    bucket_of_rank_.erase(slot);
    std::vector<QueuedPair>& bucket = buckets_[index];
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
    bucket.clear();
    free_buckets_.push_back(index);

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

}  // namespace orvel

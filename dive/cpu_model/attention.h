#pragma once
// Self-attention with key/value caches. Every input sequence of a call has its
// own slot; a slot keeps, per head, the keys and values of every position it
// has seen (at most 220), so that a call evaluates only new tokens.

#include <cstddef>
#include <span>
#include <vector>

#include "dive/aligned/aligned_vec.h"
#include "dive/cpu_model/layers.h"

namespace cpu_model {

// The most positions a head keeps; further positions are dropped, never
// evicted.
inline constexpr std::size_t kMaxPositions = 220;

struct AttentionHead {
  // Scores, then softmax numerators, of the last attend.
  AlignedVec<float> dot_prods;
  // Position j at [j * d, (j + 1) * d); room for kMaxPositions positions.
  AlignedVec<f16> k;
  AlignedVec<f16> v;
  // Attention probabilities of the last attend.
  AlignedVec<f16> probs;
  // Work space of the value product.
  AlignedVec<float> scratch;
  std::size_t d = 0;
  // 1 / sqrt(d) in single precision.
  float scale = 0;

  static AttentionHead empty(std::size_t head_dim);
  // A deep copy: caches included.
  AttentionHead clone() const;
  // Cached positions.
  std::size_t positions() const { return k.len() / d; }
};

// Appends whole positions of keys and values, or drops them all when the
// cache would hold more than kMaxPositions.
void append(AttentionHead& head, std::span<const f16> k_new, std::span<const f16> v_new);

// out (d values) = fp16(softmax(scale * K q)^T V) over the cached positions;
// all zeros when nothing is cached.
void attend(AttentionHead& head, std::span<const f16> q, f16* out);

struct AttentionSlot {
  std::vector<AttentionHead> heads;
  std::size_t head_dim = 0;

  static AttentionSlot empty(std::size_t n_head, std::size_t head_dim);
  AttentionSlot clone() const;
};

// The attention of one block: one slot per input sequence of a call.
struct AttentionLayer {
  std::vector<AttentionSlot> items;
  AlignedVec<f16> output;
  std::size_t n_in = 0;
  std::size_t n_out = 0;
  std::size_t items_per_batch = 1;
  bool by_batch = true;
};

// `slots` deep copies of `slot`, for rows of width d = n_head x head_dim.
AttentionLayer attention_layer(const AttentionSlot& slot, std::size_t slots, std::size_t d,
                               std::size_t max_rows);

// Slots whose caches begin alike: the first `positions` keys and values of
// every slot in `slots` equal, to the bit, those of slots.front(), in every
// head of every layer. Whoever wrote the caches says so for a call; the
// one-token steps of those slots then read those positions once, from
// slots.front(), for all of them.
struct SharedCache {
  std::vector<std::size_t> slots;
  std::size_t positions = 0;
};

// qkv holds, per token, its query, key and value (3d values). Sequence i of
// qkv goes to slot i: each row's key and value are appended before its query
// attends, so a row sees every earlier position of its slot and itself.
// Returns the rows of all slots, slot after slot. With `widened` (room for
// all rows), each head also writes its results widened to single precision
// there, and the view carries them. With `shared` (2 to matmul::kMaxQueries
// slots of this call, each with one row), those slots' heads read the shared
// positions once; a head with fewer positions cached than that attends over
// its own cache alone. The results are the same either way.
BatchView multi_head_attention(AttentionLayer& layer, const BatchView& qkv,
                               std::span<float> widened = {}, const SharedCache* shared = nullptr);

}  // namespace cpu_model

/*
 * Moves keys and values between context pieces, which hold them in six-dimensional tensors, and
 * the per-head caches of a model's attention slots. write_context picks a free slot by the longest
 * leading run of pieces that its record shares with the new item. It cuts that slot back with
 * truncate_slot_caches to the positions of the run, then appends the remaining pieces through
 * append_piece, which spreads the heads over the pool. shared_cache_start finds slots of one call
 * whose caches begin alike, and export_new_positions copies a slot's last positions into a fresh
 * tensor. A process-wide counter lets tests make the next cuts fail.
 */
#include "dive/cpu_model/slot_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "base/panic/panic.h"
#include "base/pool/pool.h"
#include "dive/cpu_model/error_sender.h"
#include "dive/cpu_model/invariant.h"
#include "dive/matmul/matmul.h"

namespace cpu_model {
namespace {

AttentionSlot& slot_of(TransformerBlock& block, std::size_t slot) {
  return block.attn.items.at(slot);
}

// Stops at the first mismatch, so a match after it does not count: [p1, p2, p3] against [p1, q,
// p3] gives 1.
std::size_t leading_equal_pieces(std::span<const ContextPiece> a, std::span<const ContextPiece> b) {
  std::size_t m = 0;
  while (m < a.size() && m < b.size() && same_piece(a[m], b[m])) ++m;
  return m;
}

// Appends the first g positions of one piece to every head of the slot.
void append_piece(CpuModel& model, std::size_t slot, const ContextPiece& piece, std::size_t g) {
  // The tensor must be shaped [entries, layers, 2, heads, positions, head_dim], with index 0 of
  // the third axis the keys and 1 the values. Each dimension is checked against block 0, slot 0 of
  // the model before anything is copied.
  const Tensor& kv = *piece.kv;
  const auto& dims = kv.dims();
  const std::size_t n_layers = model.blocks.size();
  const std::size_t n_heads = model.blocks.at(0).attn.items.at(0).heads.size();
  const std::size_t head_dim = model.blocks.at(0).attn.items.at(0).head_dim;
  check_eq(dims.size(), std::size_t{6}, "kv.dims().len() == 6");
  check(piece.kv_index < dims[0], "assertion failed: kv_index < kv.dims()[0] as usize");
  check_eq(dims[1], n_layers, "kv.dims()[1] == n_layers");
  check_eq(dims[2], std::uint64_t{2}, "kv.dims()[2] == 2");
  check_eq(dims[3], n_heads, "kv.dims()[3] == n_heads");
  // More tokens than stored positions panics with both counts, e.g. "4 3" for 4 tokens and 3
  // positions.
  if (dims[4] < g) panic_support::panic(fmt::format("{} {}", g, dims[4]));
  check_eq(dims[5], head_dim, "kv.dims()[5] == head_dim");

  const std::size_t need = g * head_dim;
  const auto values = kv.data();
  // Each task writes the caches of one head of the chosen slot only.
  pool::parallel_for(n_layers * n_heads, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      const std::size_t layer = task / n_heads;
      const std::size_t head = task % n_heads;
      const std::array<std::size_t, 4> key_at{piece.kv_index, layer, 0, head};
      const std::array<std::size_t, 4> value_at{piece.kv_index, layer, 1, head};
      auto [k0, k1] = tensor_slice_range(kv, key_at);
      auto [v0, v1] = tensor_slice_range(kv, value_at);
      check(k1 - k0 >= need && v1 - v0 >= need, "a piece's block is shorter than its tokens");
      append(slot_of(model.blocks[layer], slot).heads[head], values.subspan(k0, need),
             values.subspan(v0, need));
    }
  });
}

std::atomic<std::size_t> g_failing_cuts{0};

// Takes one failing cut if any are left. compare_exchange_weak reloads left after a lost race or a
// spurious failure, and the loop ends either by storing left - 1 or when left reaches 0.
bool take_failing_cut() {
  std::size_t left = g_failing_cuts.load(std::memory_order_relaxed);
  while (left > 0 &&
         !g_failing_cuts.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0;
}

}  // namespace

void fail_next_cache_cuts(std::size_t count) {
  g_failing_cuts.store(count, std::memory_order_relaxed);
}

std::expected<void, Error> truncate_slot_caches(CpuModel& model, std::size_t slot, std::size_t n) {
  const bool failing = take_failing_cut();
  for (auto& block : model.blocks) {
    for (auto& head : slot_of(block, slot).heads) {
      // A forced failure asks for head.d more values than the keys hold, which the check below
      // rejects; otherwise n positions ask for n * head.d values.
      const std::size_t target = failing ? head.k.len() + head.d : n * head.d;
      if (target > head.k.len() || target > head.v.len()) {
        error_sender::report_out_of_range({target, head.k.len(), head.v.len()});
        // Returns at the first short head without undoing the cuts already made. Heads are visited
        // block by block, so a failure in block 5 leaves blocks 0 to 4 cut and the rest untouched.
        return std::unexpected(Error(ErrorKind::OutOfRange));
      }
      head.k.truncate(target);
      head.v.truncate(target);
    }
  }
  return {};
}

std::expected<std::size_t, Error> write_context(std::span<const ContextPiece> pieces,
                                                SlotContexts& slot_contexts, CpuModel& model,
                                                std::vector<std::size_t>& taken,
                                                std::size_t n_items) {
  auto is_free = [&](std::size_t s) {
    return std::find(taken.begin(), taken.end(), s) == taken.end();
  };
  std::size_t lowest = n_items;
  for (std::size_t s = 0; s < n_items; ++s) {
    if (is_free(s)) {
      lowest = s;
      break;
    }
  }
  if (lowest == n_items) panic_support::panic("getting index to write context");

  std::size_t best = lowest;
  std::size_t best_m = 0;
  for (std::size_t s = lowest; s < n_items; ++s) {
    if (!is_free(s)) continue;
    check(s < slot_contexts.size(), "index out of bounds: more items than slots");
    std::size_t m = leading_equal_pieces(pieces, slot_contexts[s]);
    // Ties go to the later slot, so when nothing matches the highest free candidate wins. Example:
    // records {p1}, {p1}, {q} with item {p1, p3} give runs of 1, 1 and 0, so slot 1.
    if (s == lowest || m >= best_m) {
      best = s;
      best_m = m;
    }
  }

  std::size_t kept_positions = 0;
  for (std::size_t i = 0; i < best_m; ++i) kept_positions += pieces[i].tokens.size();
  // If the cut fails, neither slot_contexts nor taken has been changed yet.
  if (auto cut = truncate_slot_caches(model, best, kept_positions); !cut) {
    return std::unexpected(cut.error());
  }

  for (std::size_t i = best_m; i < pieces.size(); ++i) {
    const ContextPiece& piece = pieces[i];
    const std::size_t g = piece.tokens.size();
    // An empty piece that does have a shaped tensor goes on to append_piece, which checks the
    // shape and appends nothing.
    if (g == 0 && (!piece.kv || piece.kv->dims().empty())) {
      // An empty piece without a tensor empties the slot.
      (void)truncate_slot_caches(model, best, 0);
      continue;
    }
    check(piece.kv != nullptr, "a context piece with tokens has no keys and values");
    append_piece(model, best, piece, g);
  }

  slot_contexts[best].assign(pieces.begin(), pieces.end());
  taken.push_back(best);
  return best;
}

SharedCache shared_cache_start(const SlotContexts& slot_contexts,
                               std::span<const std::size_t> slots) {
  if (slots.size() < 2) return {};
  const std::vector<ContextPiece>& first = slot_contexts.at(slots[0]);
  std::vector<std::size_t> together{slots[0]};
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  // Once together holds matmul::kMaxQueries slots, later slots are not looked at, even if they
  // share pieces.
  for (std::size_t i = 1; i < slots.size() && together.size() < matmul::kMaxQueries; ++i) {
    const std::size_t m = leading_equal_pieces(first, slot_contexts.at(slots[i]));
    std::size_t positions = 0;
    bool emptied = false;
    for (std::size_t j = 0; j < m; ++j) {
      const ContextPiece& piece = first[j];
      // A matched piece that empties the cache keeps the slot out, since positions summed across
      // it would not match what the caches hold.
      emptied = emptied || (piece.tokens.empty() && (!piece.kv || piece.kv->dims().empty()));
      positions += piece.tokens.size();
    }
    if (emptied || positions == 0) continue;
    together.push_back(slots[i]);
    // Example: records [a, b], [a, c] and [a, b, d], with a of 3 positions and b of 5, give runs
    // of 3 and 8 positions, so fewest is 3.
    fewest = std::min(fewest, positions);
  }
  if (together.size() < 2) return {};
  return SharedCache{std::move(together), fewest};
}

std::shared_ptr<const KvTensor> export_new_positions(const CpuModel& model, std::size_t slot,
                                                     std::size_t t) {
  const std::size_t n_layers = model.blocks.size();
  const std::size_t n_heads = model.blocks.at(0).attn.items.at(slot).heads.size();
  const std::size_t head_dim = model.blocks.at(0).attn.items.at(slot).head_dim;
  const std::size_t d = n_heads * head_dim;
  auto tensor =
      std::make_shared<KvTensor>(std::vector<std::uint64_t>{1, n_layers, 2, n_heads, t, head_dim});
  const std::span<f16> data = tensor->fill_data();
  check_eq(data.size(), d * n_layers * t * 2, "dims product == data.len()");

  const std::size_t w = data.size();
  // run is the values one head puts into each half. With 2 layers, 2 heads, t of 2 and head_dim of
  // 16, w is 256 and run is 32; layer 1 spans [128, 256), with keys at [128, 192) and values at
  // [192, 256).
  const std::size_t run = t * head_dim;
  for (std::size_t layer = 0; layer < n_layers; ++layer) {
    const std::size_t lo = layer * w / n_layers;
    const std::size_t hi = (layer + 1) * w / n_layers;
    const std::size_t half = (hi - lo) / 2;
    check_eq(half * 2, hi - lo, "the halves of a layer's block are equal");
    check_eq(half, n_heads * run, "a half holds heads x head_dim x T values");
    // Every size check runs before the parallel copy, so a bad size stops the call before any
    // copying starts.
    for (const auto& head : model.blocks[layer].attn.items.at(slot).heads) {
      check(head.k.len() >= run && head.v.len() >= run,
            "a cache holds fewer positions than exported");
    }
  }
  // Fresh memory costs a page fault per page on first touch: the copy, and
  // with it the faults, is shared out over the pool, a layer's heads a piece.
  pool::parallel_for(n_layers * n_heads, n_heads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      const std::size_t layer = task / n_heads;
      const std::size_t h = task % n_heads;
      const std::size_t lo = layer * w / n_layers;
      const std::size_t half = ((layer + 1) * w / n_layers - lo) / 2;
      const auto& head = model.blocks[layer].attn.items.at(slot).heads[h];
      const auto k = head.k.as_slice();
      const auto v = head.v.as_slice();
      // Keys of head h go to the key half at lo + h * run, and values go to the same offset in the
      // value half; this is the layout that append_piece reads back.
      std::copy(k.end() - static_cast<std::ptrdiff_t>(run), k.end(),
                data.begin() + static_cast<std::ptrdiff_t>(lo + h * run));
      std::copy(v.end() - static_cast<std::ptrdiff_t>(run), v.end(),
                data.begin() + static_cast<std::ptrdiff_t>(lo + half + h * run));
    }
  });
  return tensor;
}

}  // namespace cpu_model

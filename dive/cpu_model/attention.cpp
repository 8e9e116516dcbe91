#include "dive/cpu_model/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log/log.h"
#include "base/pool/pool.h"
#include "dive/cpu_model/invariant.h"
#include "dive/matmul/matmul.h"

namespace cpu_model {

AttentionHead AttentionHead::empty(std::size_t head_dim) {
  AttentionHead h;
  h.dot_prods = AlignedVec<float>::zeroed(kMaxPositions);
  h.k = AlignedVec<f16>::with_capacity(kMaxPositions * head_dim);
  h.v = AlignedVec<f16>::with_capacity(kMaxPositions * head_dim);
  h.probs = AlignedVec<f16>::zeroed(kMaxPositions);
  h.scratch = AlignedVec<float>::zeroed(head_dim);
  h.d = head_dim;
  h.scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  return h;
}

AttentionHead AttentionHead::clone() const {
  AttentionHead h;
  h.dot_prods = dot_prods.clone();
  h.k = k.clone();
  h.v = v.clone();
  h.probs = probs.clone();
  h.scratch = scratch.clone();
  h.d = d;
  h.scale = scale;
  return h;
}

void append(AttentionHead& head, std::span<const f16> k_new, std::span<const f16> v_new) {
  if (head.d == 0)
    panic_support::panic("attempt to calculate the remainder with a divisor of zero");
  check(k_new.size() % head.d == 0, "assertion failed: k.len() % self.d == 0");
  if (head.k.len() + k_new.size() > head.k.cap()) {
    CV_TRACE("cpu_model", "Dropping attention vector because we're at capacity.");
    return;
  }
  head.k.extend_from_slice(k_new);
  head.v.extend_from_slice(v_new);
}

void attend(AttentionHead& head, std::span<const f16> q, f16* out) {
  const std::size_t d = head.d;
  check_eq(q.size(), d, "q.len() == self.d");
  const std::size_t n = head.k.len() / d;
  check(n <= head.dot_prods.len(), "assertion failed: len <= self.dot_prods.len()");
  float* dots = head.dot_prods.data();
  matmul::matvec_f16_f32(d, n, head.k.data(), nullptr, q.data(), dots);
  if (n >= 1) matmul::softmax_f16(n, dots, head.scale, head.probs.data());
  matmul::matmul_f16(n, d, 1, d, head.v.data(), nullptr, head.probs.data(), head.scratch.data(),
                     out, true);
}

AttentionSlot AttentionSlot::empty(std::size_t n_head, std::size_t head_dim) {
  AttentionSlot s;
  s.heads.reserve(n_head);
  for (std::size_t h = 0; h < n_head; ++h) s.heads.push_back(AttentionHead::empty(head_dim));
  s.head_dim = head_dim;
  return s;
}

AttentionSlot AttentionSlot::clone() const {
  AttentionSlot s;
  s.heads.reserve(heads.size());
  for (const auto& h : heads) s.heads.push_back(h.clone());
  s.head_dim = head_dim;
  return s;
}

AttentionLayer attention_layer(const AttentionSlot& slot, std::size_t slots, std::size_t d,
                               std::size_t max_rows) {
  AttentionLayer layer;
  layer.items.reserve(slots);
  for (std::size_t i = 0; i < slots; ++i) layer.items.push_back(slot.clone());
  layer.output = AlignedVec<f16>::zeroed(d * max_rows);
  layer.n_in = 3 * d;
  layer.n_out = d;
  layer.items_per_batch = 1;
  layer.by_batch = true;
  return layer;
}

namespace {

// The largest head whose queries a shared step gathers on the stack.
constexpr std::size_t kMaxSharedHeadDim = 256;

// Head h of slots whose caches share their first p positions, one row each
// (rows of 3d values): the keys and values are appended, then the shared
// positions' scores and values are taken for all queries in one pass over
// the first slot's cache, and each slot's own positions after them. A head
// with fewer than p positions cached attends over its own cache alone.
void attend_shared(std::span<AttentionHead* const> heads, std::span<const f16* const> rows,
                   std::span<f16* const> out, std::size_t d, std::size_t h, std::size_t p) {
  const std::size_t count = heads.size();
  const std::size_t hd = heads[0]->d;
  // The own positions' keys start where the kernels may read them: on a
  // 64-byte line. Fewer shared positions are as right.
  while (p > 0 && p * hd * sizeof(f16) % 64 != 0) --p;
  bool fits = hd <= kMaxSharedHeadDim;
  for (const AttentionHead* head : heads) fits = fits && head->d == hd && head->positions() >= p;
  for (std::size_t m = 0; m < count; ++m) {
    append(*heads[m], {rows[m] + d + h * hd, hd}, {rows[m] + 2 * d + h * hd, hd});
  }
  if (!fits) {
    for (std::size_t m = 0; m < count; ++m) attend(*heads[m], {rows[m] + h * hd, hd}, out[m]);
    return;
  }
  alignas(64) f16 queries[matmul::kMaxQueries * kMaxSharedHeadDim];
  float* dots[matmul::kMaxQueries];
  matmul::ValueQuery values[matmul::kMaxQueries];
  for (std::size_t m = 0; m < count; ++m) {
    std::memcpy(queries + m * hd, rows[m] + h * hd, hd * sizeof(f16));
    dots[m] = heads[m]->dot_prods.data();
  }
  const AttentionHead& first = *heads[0];
  if (p > 0) matmul::matvec_f16_f32_rows(hd, p, count, first.k.data(), queries, dots);
  for (std::size_t m = 0; m < count; ++m) {
    AttentionHead& head = *heads[m];
    const std::size_t n = head.positions();
    check(n <= head.dot_prods.len(), "assertion failed: len <= self.dot_prods.len()");
    if (n > p) {
      matmul::matvec_f16_f32(hd, n - p, head.k.data() + p * hd, nullptr, queries + m * hd,
                             dots[m] + p);
    }
    if (n >= 1) matmul::softmax_f16(n, dots[m], head.scale, head.probs.data());
    values[m] = {head.probs.data(), n, head.v.data(), out[m]};
  }
  matmul::attention_values(hd, p, first.v.data(), {values, count});
}

}  // namespace

BatchView multi_head_attention(AttentionLayer& layer, const BatchView& qkv,
                               std::span<float> widened, const SharedCache* shared) {
  // The sequences that have a slot, and their rows.
  struct Work {
    AttentionSlot* slot;
    const f16* rows;
    std::size_t n_rows;
    f16* out;
    float* wide_out;
  };
  std::vector<Work> work;
  std::size_t total_rows = 0;
  for (std::size_t i = 0; i < layer.items.size(); ++i) {
    auto seq = qkv.item(i, true);
    if (!seq) break;
    AttentionSlot& slot = layer.items[i];
    const std::size_t n_head = slot.heads.size();
    const std::size_t d = n_head * slot.head_dim;
    const std::size_t rows = seq->rows();
    check(seq->elt_size == 3 * d, "assertion failed: qkv.next().is_none()");
    check_eq(d, layer.n_out, "slot result elt_size == self.n_out");
    check((total_rows + rows) * d <= layer.output.len(),
          "assertion failed: slot results fit the output");
    float* wide_out = nullptr;
    if (!widened.empty()) {
      check((total_rows + rows) * d <= widened.size(),
            "assertion failed: widened slot results fit");
      wide_out = widened.data() + total_rows * d;
    }
    work.push_back({&slot, seq->data.data(), rows, layer.output.data() + total_rows * d, wide_out});
    total_rows += rows;
  }

  // Heads are independent of one another, so each (slot, head) pair runs as
  // one piece over all rows of its sequence, strictly in row order: the
  // arithmetic of every head is that of the row-by-row walk, with one hand-off
  // to the pool per block instead of one per row. Slots that share the start
  // of their caches run as one piece per head instead.
  std::size_t n_head = work.empty() ? 0 : work.front().slot->heads.size();
  for (const auto& w : work) check_eq(w.slot->heads.size(), n_head, "slots have equal heads");
  std::vector<std::size_t> together;
  if (shared != nullptr && shared->slots.size() >= 2 &&
      shared->slots.size() <= matmul::kMaxQueries) {
    together = shared->slots;
    for (std::size_t m = 0; m < together.size(); ++m) {
      const std::size_t i = together[m];
      const bool again =
          std::find(together.begin(), together.begin() + m, i) != together.begin() + m;
      if (again || i >= work.size() || work[i].n_rows != 1) {
        together.clear();
        break;
      }
    }
  }
  // Pieces of work: the slots together first (their pieces are the longest),
  // then each other slot alone.
  std::vector<std::size_t> alone;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (std::find(together.begin(), together.end(), i) == together.end()) alone.push_back(i);
  }
  const std::size_t first_alone = together.empty() ? 0 : 1;
  const std::size_t units = first_alone + alone.size();
  pool::parallel_for(units * n_head, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      const std::size_t unit = task / n_head;
      const std::size_t h = task % n_head;
      if (unit < first_alone) {
        AttentionHead* heads[matmul::kMaxQueries];
        const f16* rows[matmul::kMaxQueries];
        f16* out[matmul::kMaxQueries];
        const std::size_t count = together.size();
        for (std::size_t m = 0; m < count; ++m) {
          const Work& w = work[together[m]];
          heads[m] = &w.slot->heads[h];
          rows[m] = w.rows;
          out[m] = w.out + h * w.slot->head_dim;
        }
        const std::size_t hd = work[together[0]].slot->head_dim;
        attend_shared({heads, count}, {rows, count}, {out, count}, n_head * hd, h,
                      shared->positions);
        for (std::size_t m = 0; m < count; ++m) {
          const Work& w = work[together[m]];
          if (w.wide_out != nullptr) matmul::widen_f16(hd, out[m], w.wide_out + h * hd);
        }
        continue;
      }
      const Work& w = work[alone[unit - first_alone]];
      AttentionHead& head = w.slot->heads[h];
      const std::size_t hd = w.slot->head_dim;
      const std::size_t d = n_head * hd;
      for (std::size_t r = 0; r < w.n_rows; ++r) {
        const f16* row = w.rows + r * 3 * d;
        append(head, {row + d + h * hd, hd}, {row + 2 * d + h * hd, hd});
        attend(head, {row + h * hd, hd}, w.out + r * d + h * hd);
        if (w.wide_out != nullptr) {
          matmul::widen_f16(hd, w.out + r * d + h * hd, w.wide_out + r * d + h * hd);
        }
      }
    }
  });
  const std::size_t d = layer.n_out;
  return BatchView{std::span<const f16>(layer.output.data(), total_rows * d), qkv.n_batches, d,
                   widened.empty() ? nullptr : widened.data()};
}

}  // namespace cpu_model

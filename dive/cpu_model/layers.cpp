#include "dive/cpu_model/layers.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/panic/panic.h"
#include "base/pool/pool.h"
#include "dive/cpu_model/invariant.h"
#include "dive/matmul/matmul.h"

namespace cpu_model {
namespace {

// Output columns per chunk: every chunk runs whole on one thread.
constexpr std::size_t kChunkColumns = 8;

// How many neighbouring chunks one pool piece computes, in one kernel call.
// A few pieces for every thread (a preempted worker then holds back a third
// of its share at most, and a late thread still finds work), but no piece
// above about 256 KiB of weights. Every piece fewer is one start on weights
// that nothing fetched ahead: three pieces per thread beat eight by 3-5 %
// on one-token steps and prompt chunks alike. A multiple of 6 chunks (48
// columns) keeps the kernel in its full panels of 8, 16 or 24 columns. On
// one thread the pieces would run one after another anyway: one piece lets
// the kernel fetch each next row ahead across what would have been the
// pieces' borders.
std::size_t chunks_per_piece(std::size_t n_in, std::size_t chunks) {
  const std::size_t threads = pool::thread_count();
  if (threads == 1) return std::max<std::size_t>(1, chunks);
  constexpr std::size_t kStep = 6;
  constexpr std::size_t kPiecesPerThread = 3;
  const std::size_t chunk_bytes = std::max<std::size_t>(1, kChunkColumns * n_in * 2);
  const std::size_t by_size = (256u << 10) / chunk_bytes;
  const std::size_t by_balance = chunks / (kPiecesPerThread * threads);
  return std::max(kStep, std::min(by_size, by_balance) / kStep * kStep);
}

}  // namespace

std::size_t BatchView::rows() const {
  if (elt_size == 0) panic_support::panic("attempt to divide by zero");
  check(data.size() % elt_size == 0, "assertion failed: self.data.len() % self.elt_size == 0");
  return data.size() / elt_size;
}

std::optional<BatchView> BatchView::item(std::size_t i, bool by_batch) const {
  if (!by_batch) {
    if (i * elt_size >= data.size()) return std::nullopt;
    return BatchView{data.subspan(i * elt_size, elt_size), 1, elt_size};
  }
  if (n_batches == 0) panic_support::panic("attempt to divide by zero");
  check(data.size() % n_batches == 0, "assertion failed: self.data.len() % self.n_batches == 0");
  std::size_t s = data.size() / n_batches;
  if (i * s >= data.size()) return std::nullopt;
  return BatchView{data.subspan(i * s, s), 1, elt_size};
}

Dense dense_new(std::size_t n_in, std::size_t n_out, aligned::Shared<f16> weights,
                aligned::Shared<f16> bias) {
  check_eq(weights->len(), n_in * n_out, "weights.len() == n_in * n_out");
  check_eq(bias->len(), n_out, "bias.len() == n_out");
  if (n_in % 32 != 0) panic_support::panic(std::to_string(n_in));
  return Dense{std::move(weights), std::move(bias), n_in, n_out};
}

BatchedDense batched_dense(Dense c, std::size_t max_batch_size) {
  auto output = AlignedVec<f16>::zeroed(c.n_out * max_batch_size);
  return BatchedDense{std::move(c), std::move(output), max_batch_size};
}

BatchView dense_forward(BatchedDense& layer, const BatchView& x, AlignedVec<float>& widened,
                        const DenseFinish& finish) {
  const Dense& c = layer.c;
  check(x.data.size() <= c.n_in * layer.max_batch_size,
        "assertion failed: input.data.len() <= self.c.n_in * self.max_batch_size");
  const std::size_t rows = x.rows();
  const std::size_t n_out = c.n_out;
  const std::size_t out_len = layer.output.len();
  check(rows * n_out <= out_len, "assertion failed: rows * n_out <= self.output.len()");
  check(rows >= 1, "assertion failed: batch_size >= 1");
  check(n_out == 0 || (n_out - 1) + (rows - 1) * n_out < out_len,
        "assertion failed: i + chunk.len() - 1 + (batch_size - 1) * n_out < out_len");
  check(c.n_in * rows - 1 < x.data.size(),
        "assertion failed: n_in * batch_size - 1 < input.data.len()");
  check(widened.len() >= rows * c.n_in, "assertion failed: widened.len() >= rows * n_in");
  check(finish.widened.empty() || finish.widened.size() >= rows * n_out,
        "assertion failed: widened outputs fit");

  // Widening is exact, so one widening for all chunks gives the products
  // that widening per chunk would. Many rows (a prompt chunk) are left to the
  // kernel, which widens them block by block for a few percent of its time:
  // they come from the caches of the cores that computed them, and one
  // thread fetching them all beforehand would hold every other thread up.
  // For the same reason a few rows come widened by the pieces that computed
  // them, where their layer could do that.
  const bool as_they_are = rows >= kRowsAsTheyAre;
  const float* xs = x.widened;
  if (!as_they_are && xs == nullptr) {
    matmul::f16_to_f32(rows * c.n_in, x.data.data(), widened.data());
    xs = widened.data();
  }

  const f16* w = c.weights->data();
  const f16* b = c.bias->data();
  f16* y = layer.output.data();
  float* wide_y = finish.widened.empty() ? nullptr : finish.widened.data();
  const std::size_t n_in = c.n_in;
  const std::size_t chunks = (n_out + kChunkColumns - 1) / kChunkColumns;
  const std::size_t per_piece = chunks_per_piece(n_in, chunks);
  const std::size_t pieces = (chunks + per_piece - 1) / per_piece;
  // The neighbouring chunks of one piece go to the kernel in one call: each
  // output column is the same sum whichever call computes it.
  pool::parallel_for(pieces, 1, [&](std::size_t first, std::size_t end) {
    std::size_t i = first * per_piece * kChunkColumns;
    std::size_t len = std::min(end * per_piece * kChunkColumns, n_out) - i;
    if (as_they_are) {
      matmul::matmul_f16(n_in, n_out, rows, len, w + i * n_in, b + i, x.data.data(), nullptr, y + i,
                         false);
    } else {
      matmul::matmul_f16_widened(n_in, n_out, rows, len, w + i * n_in, b + i, xs, y + i);
    }
    for (std::size_t k = 0; k < rows; ++k) {
      f16* row = y + k * n_out + i;
      if (finish.gelu) matmul::gelu_f16(len, row);
      if (finish.residual != nullptr) matmul::add_f16(len, finish.residual + k * n_out + i, row);
      if (wide_y != nullptr) matmul::widen_f16(len, row, wide_y + k * n_out + i);
    }
  });
  return BatchView{std::span<const f16>(y, rows * n_out), x.n_batches, n_out, wide_y};
}

std::size_t LayerNorm::language_rows() const {
  if (items.empty()) return 0;
  const auto& p = *items.front().params;
  return std::min(p.scale_rows.size(), p.shift_rows.size());
}

namespace {

// Normalises `row` with item j's rows into output row j, and widened into
// `widened` unless that is null.
BatchView normalise_into(LayerNorm& layer, std::size_t j, std::span<const f16> row,
                         std::size_t elt_size, float* widened = nullptr) {
  check(j < layer.items.size(), "assertion failed: index < self.items.len()");
  const LayerNormRow& item = layer.items[j];
  const LayerNormParams& p = *item.params;
  const std::size_t n = p.g.len();
  check_eq(row.size(), n, "row.len() == g.len()");
  check(item.language < p.scale_rows.size() && item.language < p.shift_rows.size(),
        "index out of bounds: language row");
  check((j + 1) * n <= layer.output.len(), "assertion failed: output has room for the row");
  f16* out = layer.output.data() + j * n;
  matmul::layer_norm_f16_widened(n, row.data(), out, widened, p.g.data(), p.b.data(),
                                 p.scale_rows[item.language].data(),
                                 p.shift_rows[item.language].data());
  return BatchView{std::span<const f16>(out, n), 1, elt_size};
}

}  // namespace

std::optional<BatchView> layer_norm_row(LayerNorm& layer, std::size_t i, const BatchView& x,
                                        float* widened) {
  auto row = x.item(i, layer.by_batch);
  if (!row) return std::nullopt;
  return normalise_into(layer, i, row->data, row->elt_size, widened);
}

BatchView layer_norm_forward(LayerNorm& layer, const BatchView& x, std::span<float> widened) {
  check_eq(x.elt_size, layer.n_in, "x.elt_size == self.n_in");
  std::size_t total = 0;
  auto one = [&](std::size_t i, float* wide_row) -> std::size_t {
    auto result = layer_norm_row(layer, i, x, wide_row);
    if (!result) return 0;
    check_eq(result->elt_size, layer.n_out, "result.elt_size == self.n_out");
    return result->data.size();
  };
  // A prompt chunk's rows are many and independent: side by side on the pool
  // they stop being the step's longest single-threaded stretch. A few rows
  // cost less than handing them out.
  constexpr std::size_t kRowsWorthThePool = 8;
  const std::size_t rows =
      std::min(layer.items.size(), x.data.size() / std::max<std::size_t>(1, x.elt_size));
  if (!layer.by_batch && rows >= kRowsWorthThePool) {
    std::atomic<std::size_t> done{0};
    pool::parallel_for(rows, 2, [&](std::size_t begin, std::size_t end) {
      std::size_t piece = 0;
      for (std::size_t i = begin; i < end; ++i) piece += one(i, nullptr);
      done.fetch_add(piece, std::memory_order_relaxed);
    });
    total = done.load();
    for (std::size_t i = rows; i < layer.items.size(); ++i) total += one(i, nullptr);
    return BatchView{std::span<const f16>(layer.output.data(), total), x.n_batches, layer.n_out};
  }
  // A few rows go to the next product widened: written so here, while they
  // are at hand.
  float* wide = nullptr;
  if (!widened.empty() && !layer.by_batch && rows < kRowsAsTheyAre) {
    check(rows * layer.n_out <= widened.size(), "assertion failed: widened rows fit");
    wide = widened.data();
  }
  for (std::size_t i = 0; i < layer.items.size(); ++i) {
    total += one(i, wide != nullptr && i < rows ? wide + i * layer.n_out : nullptr);
  }
  return BatchView{std::span<const f16>(layer.output.data(), total), x.n_batches, layer.n_out,
                   wide};
}

BatchView layer_norm_forward_rows(LayerNorm& layer, const BatchView& x,
                                  std::span<const std::size_t> pick, std::span<float> widened) {
  check_eq(x.elt_size, layer.n_in, "x.elt_size == self.n_in");
  float* wide = nullptr;
  if (!widened.empty() && pick.size() < kRowsAsTheyAre) {
    check(pick.size() * layer.n_out <= widened.size(), "assertion failed: widened rows fit");
    wide = widened.data();
  }
  for (std::size_t j = 0; j < pick.size(); ++j) {
    auto row = x.item(pick[j], false);
    check(row.has_value(), "assertion failed: picked row lies inside the input");
    normalise_into(layer, j, row->data, row->elt_size,
                   wide != nullptr ? wide + j * layer.n_out : nullptr);
  }
  return BatchView{std::span<const f16>(layer.output.data(), pick.size() * layer.n_out),
                   pick.size(), layer.n_out, wide};
}

}  // namespace cpu_model

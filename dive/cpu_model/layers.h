#pragma once
// The building blocks through which the transformer moves its activations:
// the borrowed activation view, the dense layer and its batched form, and the
// layer norm with a per-language gain and bias row. Every layer writes into
// its own buffer, sized at build time for 48 rows; the view it returns is
// valid until that layer runs again.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dive/aligned/aligned_vec.h"

namespace cpu_model {

using aligned::AlignedVec;
using aligned::f16;

// Borrowed fp16 activations: rows of `elt_size` values, sequence after
// sequence, `n_batches` sequences.
struct BatchView {
  std::span<const f16> data;
  std::size_t n_batches = 1;
  std::size_t elt_size = 0;
  // The same rows widened to single precision, where the layer that wrote
  // them wrote them so too (see DenseFinish); null otherwise. Views of parts
  // of the rows do not carry it.
  const float* widened = nullptr;

  // data.len / elt_size; stops when the values are not whole rows.
  std::size_t rows() const;
  // Item i: row i (by_batch false) or sequence i (by_batch true); none past
  // the end.
  std::optional<BatchView> item(std::size_t i, bool by_batch) const;
};

// A fully connected layer: weights of n_out rows of n_in values (row o holds
// output o), shared read-only with the weight store.
struct Dense {
  aligned::Shared<f16> weights;
  aligned::Shared<f16> bias;
  std::size_t n_in = 0;
  std::size_t n_out = 0;
};

// Checks the sizes (weights n_in x n_out, bias n_out, n_in a multiple of 32 so
// that every weight row stays 64-byte aligned); a mismatch stops the thread.
Dense dense_new(std::size_t n_in, std::size_t n_out, aligned::Shared<f16> weights,
                aligned::Shared<f16> bias);

struct BatchedDense {
  Dense c;
  AlignedVec<f16> output;
  std::size_t max_batch_size = 0;
};

BatchedDense batched_dense(Dense c, std::size_t max_batch_size);

// Products of this many rows or more take their input rows as fp16; fewer
// rows go to the kernel widened to single precision.
inline constexpr std::size_t kRowsAsTheyAre = 8;

// What a dense layer's pool pieces do to the columns they computed, in this
// order, so that no single thread passes over the whole result afterwards.
// Each is element by element, so the values are those of separate passes.
struct DenseFinish {
  // GELU in place.
  bool gelu = false;
  // y = fp16(y + residual), with residual laid out as the output rows.
  const f16* residual = nullptr;
  // The finished rows widened into this (rows x n_out floats at least), for
  // a next product that takes them so; empty for none.
  std::span<float> widened;
};

// y = x W^T + b for every row of x (at most 16 rows reach the kernel). A few
// rows go to the kernel widened: x's own widened rows where it carries them,
// else widened once into `widened` (at least rows x n_in floats). Many go to
// the kernel as they are. The output columns are cut into chunks of 8 that
// the pool computes side by side (on one thread, all in one call). Returns a
// view of the layer's output, carrying its widened rows when `finish` wrote
// them.
BatchView dense_forward(BatchedDense& layer, const BatchView& x, AlignedVec<float>& widened,
                        const DenseFinish& finish = {});

// The parameters of one layer norm, read-only after the build and shared by
// all of its row items: gain and bias, and one scale and one shift row per
// language id.
struct LayerNormParams {
  AlignedVec<f16> g;
  AlignedVec<f16> b;
  std::vector<AlignedVec<f16>> scale_rows;
  std::vector<AlignedVec<f16>> shift_rows;
};

inline constexpr std::size_t kNoLanguage = std::numeric_limits<std::size_t>::max();

// One row worker of a layer norm: the language whose rows it applies, set by
// the forward pass before every call (kNoLanguage when built).
struct LayerNormRow {
  std::shared_ptr<const LayerNormParams> params;
  std::size_t language = kNoLanguage;
};

struct LayerNorm {
  std::vector<LayerNormRow> items;
  AlignedVec<f16> output;
  std::size_t n_in = 0;
  std::size_t n_out = 0;
  std::size_t items_per_batch = 0;
  bool by_batch = false;

  // How many language ids the layer norm has rows for.
  std::size_t language_rows() const;
};

// Row item i over row i of x, into row i of the layer's output, and widened
// into `widened` unless that is null; none past the end of x.
std::optional<BatchView> layer_norm_row(LayerNorm& layer, std::size_t i, const BatchView& x,
                                        float* widened = nullptr);

// Every row of x, each with its own row item's language. With `widened`
// (room for the rows), fewer than kRowsAsTheyAre rows are also written there
// widened, and the view carries them.
BatchView layer_norm_forward(LayerNorm& layer, const BatchView& x, std::span<float> widened = {});

// Only the rows `pick` of x: output row j is row pick[j] of x, normalised
// with row item j's language. The rows nobody asks scores for are skipped.
// `widened` as above.
BatchView layer_norm_forward_rows(LayerNorm& layer, const BatchView& x,
                                  std::span<const std::size_t> pick, std::span<float> widened = {});

}  // namespace cpu_model

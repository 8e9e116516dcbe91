#pragma once
// A query's context is evaluated once and then reused: every evaluated stretch
// of tokens leaves a ContextPiece holding the keys and values of those tokens
// for every layer and head. The CPU worker refills attention slots from pieces
// and exports the keys and values of new tokens into new pieces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dive/aligned/aligned_vec.h"
#include "dive/model_file_protocol/model_file.h"

namespace cpu_model {

using aligned::f16;
using model_file_protocol::Tensor;

// An evaluated stretch of a sequence. `kv` has the dimensions
// [entries, layers, 2, heads, positions, head_dim]: index 0 of the third
// dimension holds keys, index 1 values; `kv_index` names this piece's entry.
// Copies share `kv`.
struct ContextPiece {
  std::vector<std::uint32_t> tokens;
  std::shared_ptr<const Tensor> kv;
  std::size_t kv_index = 0;
};

// Pieces are compared by identity, never by content: the same tensor object,
// the same entry and as many tokens (token values are not compared).
bool same_piece(const ContextPiece& a, const ContextPiece& b);

// The token ids of all pieces, concatenated in order.
std::vector<std::uint32_t> concatenated_tokens(std::span<const ContextPiece> pieces);

// The tensor the CPU worker creates for exported keys and values.
class KvTensor final : public Tensor {
 public:
  KvTensor(std::vector<f16> data, std::vector<std::uint64_t> dims);
  // Room for the product of `dims` values, not yet written: the exporter
  // fills it through fill_data() before anyone reads it, from several
  // threads, so that the first touch of fresh memory is shared out too.
  explicit KvTensor(std::vector<std::uint64_t> dims);

  std::span<const f16> data() const override { return {data_.get(), size_}; }
  const std::vector<std::uint64_t>& dims() const override { return dims_; }
  // A new shared aligned buffer holding a copy of the values.
  aligned::Shared<f16> shared_data() const override;
  // The values to write, while the tensor is not yet shared.
  std::span<f16> fill_data() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<f16[]> data_;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> dims_;
};

// The element range [start, end) of the block that an index prefix selects in
// a tensor's row-major values. More indices than dimensions, a zero dimension
// or a block end past the enclosing block stop the thread.
std::pair<std::size_t, std::size_t> tensor_slice_range(const Tensor& tensor,
                                                       std::span<const std::size_t> indices);

}  // namespace cpu_model

/*
 * Implements the piece helpers and the CPU worker's key/value tensor. KvTensor owns exactly the
 * product of its dimensions in a plain heap array, shared_data hands out aligned copies, and
 * tensor_slice_range maps an index prefix to an element range of the row-major values.
 */
#include "dive/cpu_model/context_piece.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/panic/panic.h"

namespace cpu_model {

bool same_piece(const ContextPiece& a, const ContextPiece& b) {
  // kv compares the shared_ptr addresses, so two tensors with equal contents still count as
  // different pieces.
  return a.kv == b.kv && a.kv_index == b.kv_index && a.tokens.size() == b.tokens.size();
}

std::vector<std::uint32_t> concatenated_tokens(std::span<const ContextPiece> pieces) {
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.tokens.size();
  std::vector<std::uint32_t> out;
  out.reserve(total);
  for (const auto& p : pieces) out.insert(out.end(), p.tokens.begin(), p.tokens.end());
  return out;
}

namespace {

// An empty dimension list gives 1, the empty product.
std::size_t element_count(const std::vector<std::uint64_t>& dims) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

}  // namespace

KvTensor::KvTensor(std::vector<f16> data, std::vector<std::uint64_t> dims)
    : data_(std::make_unique_for_overwrite<f16[]>(data.size())),
      size_(data.size()),
      dims_(std::move(dims)) {
  std::copy(data.begin(), data.end(), data_.get());
}

// make_unique_for_overwrite leaves the values uninitialized until they are written through
// fill_data.
KvTensor::KvTensor(std::vector<std::uint64_t> dims)
    : data_(std::make_unique_for_overwrite<f16[]>(element_count(dims))),
      size_(element_count(dims)),
      dims_(std::move(dims)) {}

aligned::Shared<f16> KvTensor::shared_data() const {
  return aligned::share(aligned::AlignedVec<f16>::from_slice(data()));
}

std::pair<std::size_t, std::size_t> tensor_slice_range(const Tensor& tensor,
                                                       std::span<const std::size_t> indices) {
  const auto& dims = tensor.dims();
  if (indices.size() > dims.size()) {
    panic_support::panic("assertion failed: indices.len() <= dims.len()");
  }
  std::size_t start = 0;
  std::size_t length = tensor.data().size();
  // Each index cuts the current block into dims[n] equal parts and keeps one: for dims {2, 3, 2,
  // 2, 4, 5} (480 values) and indices {0, 2}, index 0 keeps [0, 240), then index 2 of 3 keeps
  // [160, 240).
  for (std::size_t n = 0; n < indices.size(); ++n) {
    std::size_t d = dims[n];
    if (d == 0) panic_support::panic("attempt to divide by zero");
    std::size_t lo = indices[n] * length / d;
    std::size_t hi = (indices[n] + 1) * length / d;
    // An index at or past its dimension pushes hi beyond the block: index 2 of a dimension of 2
    // over 6 values gives hi = 9.
    if (hi > length) {
      panic_support::panic(fmt::format("slice range {}..{} past a block of {}", lo, hi, length));
    }
    start += lo;
    length = hi - lo;
  }
  return {start, start + length};
}

}  // namespace cpu_model

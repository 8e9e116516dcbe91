/*
 * Tests piece identity, token concatenation, the ranges that index prefixes select and the aligned
 * copy of KvTensor, on small tensors built by kv_of.
 */
#include "dive/cpu_model/context_piece.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/panic/panic.h"

namespace cpu_model {
namespace {

std::shared_ptr<const Tensor> kv_of(std::vector<std::uint64_t> dims) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<f16> data(n);
  std::iota(data.begin(), data.end(), f16{0});
  return std::make_shared<KvTensor>(std::move(data), std::move(dims));
}

// Tensor b holds the same values as a but is another object, so only the tensor pointer, the entry
// index and the token count decide equality.
TEST(ContextPiece, PiecesAreEqualByTensorEntryAndTokenCountOnly) {
  auto a = kv_of({2, 1, 2, 1, 3, 2});
  auto b = kv_of({2, 1, 2, 1, 3, 2});  // same content, another object
  ContextPiece base{{1, 2, 3}, a, 0};
  struct Case {
    const char* what;
    ContextPiece other;
    bool equal;
  } cases[] = {
      {"a copy", base, true},
      {"other token values, same count", {{7, 8, 9}, a, 0}, true},
      {"one token fewer", {{1, 2}, a, 0}, false},
      {"another entry", {{1, 2, 3}, a, 1}, false},
      {"an equal tensor that is another object", {{1, 2, 3}, b, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_piece(base, c.other), c.equal) << c.what;
}

TEST(ContextPiece, ConcatenatedTokensFollowPieceOrder) {
  // The empty middle piece contributes nothing and leaves the order of the others intact.
  std::vector<ContextPiece> pieces{{{1, 2}, nullptr, 0}, {{}, nullptr, 0}, {{3}, nullptr, 0}};
  EXPECT_EQ(concatenated_tokens(pieces), (std::vector<std::uint32_t>{1, 2, 3}));
}

// For indices {1, 1, 1}: entry 1 is [240, 480), layer 1 of 3 is [320, 400), then index 1 of the
// key/value dimension is [360, 400).
TEST(TensorSliceRange, IndexPrefixesSelectNestedBlocks) {
  // [entries 2, layers 3, 2, heads 2, positions 4, head_dim 5]: 480 values.
  auto t = kv_of({2, 3, 2, 2, 4, 5});
  struct Case {
    std::vector<std::size_t> indices;
    std::pair<std::size_t, std::size_t> range;
  } cases[] = {
      {{}, {0, 480}},
      {{1}, {240, 480}},
      {{0, 2}, {160, 240}},
      {{1, 1, 1}, {240 + 80 + 40, 240 + 80 + 80}},
      // One head's values: positions x head_dim = 20 values.
      {{1, 2, 1, 1}, {240 + 160 + 40 + 20, 240 + 160 + 40 + 40}},
      {{0, 0, 0, 0, 3, 4}, {19, 20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tensor_slice_range(*t, c.indices), c.range) << ::testing::PrintToString(c.indices);
  }
}

TEST(TensorSliceRange, MoreIndicesThanDimensionsStopTheThread) {
  auto t = kv_of({2, 3});
  std::vector<std::size_t> indices{0, 0, 0};
  // Three indices against two dimensions fail the first assertion in tensor_slice_range.
  EXPECT_FALSE(panic_support::run_catching_panics([&] { (void)tensor_slice_range(*t, indices); }));
}

TEST(TensorSliceRange, AnIndexPastItsDimensionStopsTheThread) {
  auto t = kv_of({2, 3});
  std::vector<std::size_t> indices{2};
  // Index 2 of a dimension of 2 over 6 values gives hi = 9, past the block of 6.
  EXPECT_FALSE(panic_support::run_catching_panics([&] { (void)tensor_slice_range(*t, indices); }));
}

TEST(KvTensor, SharedDataIsAnAlignedCopy) {
  KvTensor t({1, 2, 3, 4}, {1, 4});
  auto shared = t.shared_data();
  ASSERT_EQ(shared->len(), 4u);
  // The copy must start on a kAlignment boundary and live apart from the tensor's own array.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(shared->data()) % aligned::kAlignment, 0u);
  EXPECT_NE(static_cast<const void*>(shared->data()), static_cast<const void*>(t.data().data()));
  EXPECT_EQ(shared->as_slice()[3], 4);
}

}  // namespace
}  // namespace cpu_model

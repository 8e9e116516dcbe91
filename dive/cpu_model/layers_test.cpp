/*
 * Tests the layer building blocks against the reference kernels in matmul::reference. The
 * comparisons use memcmp on fp16 or float bytes, so any rounding difference fails a test. The
 * tests cover several areas: BatchView slicing by row and by sequence, the size checks in
 * dense_new, dense_forward for row counts 1 to 16 and its finishing steps, the choice between a
 * view's widened rows and its fp16 rows, and the layer norm's per-item languages. Each dense
 * comparison runs under pool::ThreadLimit at one thread and at the pool's full count, which
 * exercises the single-piece path and the split path of chunks_per_piece. Broken invariants are
 * caught as panic messages through panic_of.
 */
#include "dive/cpu_model/layers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "base/panic/panic.h"
#include "base/pool/pool.h"
#include "dive/cpu_model/testing/test_support.h"
#include "dive/matmul/fp16.h"
#include "dive/matmul/matmul.h"
#include "dive/matmul/reference.h"

namespace cpu_model {
namespace {

using ::testing::HasSubstr;
using testing::panic_of;
using testing::random_f16;
using testing::shared_f16;

TEST(BatchView, ItemsByRowAndBySequenceAndNonePastTheEnd) {
  std::vector<f16> values(3 * 8);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<f16>(i);
  BatchView view{values, 3, 4};  // 6 rows of 4, 3 sequences of 2 rows
  EXPECT_EQ(view.rows(), 6u);
  // Row 5 starts at 5 * 4 = 20 values in; row 6 would start at 24, the end, so item gives none.
  auto row5 = view.item(5, false);
  ASSERT_TRUE(row5);
  EXPECT_EQ(row5->data.data(), values.data() + 20);
  EXPECT_EQ(row5->data.size(), 4u);
  EXPECT_FALSE(view.item(6, false));
  // By sequence, each item is 24 / 3 = 8 values, so sequence 2 starts at 16 and comes back as one
  // batch that keeps elt_size 4.
  auto seq2 = view.item(2, true);
  ASSERT_TRUE(seq2);
  EXPECT_EQ(seq2->data.data(), values.data() + 16);
  EXPECT_EQ(seq2->data.size(), 8u);
  EXPECT_EQ(seq2->n_batches, 1u);
  EXPECT_EQ(seq2->elt_size, 4u);
  EXPECT_FALSE(view.item(3, true));

  // Ten values cannot split into 3 sequences, so item panics before slicing.
  BatchView uneven{std::span<const f16>(values).first(10), 3, 5};
  EXPECT_EQ(panic_of([&] { uneven.item(0, true); }),
            "assertion failed: self.data.len() % self.n_batches == 0");
  // Ten values with elt_size 4 leave half a row, which rows() refuses.
  BatchView ragged{std::span<const f16>(values).first(10), 1, 4};
  EXPECT_EQ(panic_of([&] { ragged.rows(); }),
            "assertion failed: self.data.len() % self.elt_size == 0");
}

TEST(Dense, ConstructionChecksSizesAndTheInputWidth) {
  EXPECT_THAT(panic_of([] {
                // 127 weights are one short of 32 * 4 = 128.
                dense_new(32, 4, shared_f16(std::vector<f16>(127)),
                          shared_f16(std::vector<f16>(4)));
              }),
              HasSubstr("weights.len() == n_in * n_out"));
  EXPECT_THAT(panic_of([] {
                dense_new(32, 4, shared_f16(std::vector<f16>(128)),
                          shared_f16(std::vector<f16>(5)));
              }),
              HasSubstr("bias.len() == n_out"));
  // An n_in of 48 is not a multiple of 32, and the panic message is n_in alone, so the whole
  // string is compared.
  EXPECT_EQ(panic_of([] {
              dense_new(48, 2, shared_f16(std::vector<f16>(96)), shared_f16(std::vector<f16>(2)));
            }),
            "48");
}

// Every row count the engine sends, an output width that is not a multiple
// of 8 (the last chunk is short) and one that splits into many pool pieces:
// the layer gives exactly the kernel's whole-matrix product, with one thread
// or all of them.
TEST(Dense, ForwardMatchesTheWholeMatrixProductForEveryRowCount) {
  // With 203 outputs there are 26 chunks and the last holds 3 columns. With 2304 outputs there are
  // 288 chunks, which split into several pieces once more than one thread runs.
  for (std::size_t n_out : {203u, 2304u}) {
    const std::size_t n_in = 64;
    auto w = random_f16(n_out * n_in, 1);
    auto b = random_f16(n_out, 2);
    BatchedDense layer = batched_dense(dense_new(n_in, n_out, shared_f16(w), shared_f16(b)), 48);
    // This buffer is sized for the layer's full capacity of 48 rows, more than any row count below
    // needs.
    auto widened = AlignedVec<float>::zeroed(48 * n_in);
    // Rows 1 to 7 reach the kernel widened and rows 8 to 16 reach it as fp16. Sixteen is the most
    // the kernel takes.
    for (std::size_t rows = 1; rows <= 16; ++rows) {
      auto x = AlignedVec<f16>::from_vec(random_f16(rows * n_in, 100 + rows));
      std::vector<f16> want(rows * n_out);
      matmul::reference::matmul_f16(n_in, n_out, rows, n_out, w.data(), b.data(), x.data(), nullptr,
                                    want.data(), false);
      for (std::size_t threads : {std::size_t{1}, pool::thread_count()}) {
        pool::ThreadLimit limit(threads);
        BatchView y = dense_forward(layer, BatchView{x.as_slice(), 1, n_in}, widened);
        // The result is a view of the layer's own output buffer, not a copy.
        ASSERT_EQ(y.data.data(), layer.output.data());
        ASSERT_EQ(y.elt_size, n_out);
        ASSERT_EQ(y.data.size(), rows * n_out);
        ASSERT_EQ(std::memcmp(y.data.data(), want.data(), want.size() * 2), 0)
            << n_out << " " << rows << " " << threads;
      }
    }
  }
}

// The pieces' finishing steps (GELU, the residual sum, the widened copy)
// give what separate passes over the whole product give, for a few rows and
// for many, on one thread or all.
TEST(Dense, PiecesFinishTheirColumnsAsSeparatePassesWould) {
  for (std::size_t n_out : {203u, 2304u}) {
    const std::size_t n_in = 64;
    auto w = random_f16(n_out * n_in, 11);
    auto b = random_f16(n_out, 12);
    BatchedDense layer = batched_dense(dense_new(n_in, n_out, shared_f16(w), shared_f16(b)), 16);
    auto widened = AlignedVec<float>::zeroed(16 * n_in);
    // One float past the largest 16 * n_out result serves as a sentinel. It is set to -7 before
    // each call and checked afterwards, so a widened write past rows * n_out would show.
    auto wide_out = AlignedVec<float>::zeroed(16 * n_out + 1);
    for (std::size_t rows : {1u, 3u, 7u, 8u, 16u}) {
      auto x = AlignedVec<f16>::from_vec(random_f16(rows * n_in, 200 + rows));
      auto residual = random_f16(rows * n_out, 300 + rows);
      std::vector<f16> want(rows * n_out);
      matmul::reference::matmul_f16(n_in, n_out, rows, n_out, w.data(), b.data(), x.data(), nullptr,
                                    want.data(), false);
      // The expectation is built as separate passes in the order DenseFinish applies them: GELU,
      // then the residual sum, then widening.
      for (f16& v : want) v = matmul::reference::gelu(v);
      matmul::reference::add_f16_inplace(want.size(), residual.data(), want.data());
      std::vector<float> want_wide(want.size());
      matmul::reference::f16_to_f32(want.size(), want.data(), want_wide.data());
      for (std::size_t threads : {std::size_t{1}, pool::thread_count()}) {
        pool::ThreadLimit limit(threads);
        wide_out.data()[rows * n_out] = -7.0f;
        const DenseFinish finish{
            .gelu = true, .residual = residual.data(), .widened = wide_out.as_mut_slice()};
        BatchView y = dense_forward(layer, BatchView{x.as_slice(), 1, n_in}, widened, finish);
        ASSERT_EQ(std::memcmp(y.data.data(), want.data(), want.size() * 2), 0)
            << n_out << " " << rows << " " << threads;
        ASSERT_EQ(y.widened, wide_out.data());
        ASSERT_EQ(std::memcmp(wide_out.data(), want_wide.data(), want_wide.size() * 4), 0)
            << n_out << " " << rows << " " << threads;
        ASSERT_EQ(wide_out.data()[rows * n_out], -7.0f);
      }
    }
  }
}

// A view's widened rows stand for its fp16 rows when few rows go to the
// kernel widened; many rows go as fp16, from the view's own rows.
TEST(Dense, AFewRowsComeFromTheWidenedRowsTheViewCarries) {
  const std::size_t n_in = 64, n_out = 40;
  auto w = random_f16(n_out * n_in, 21);
  auto b = random_f16(n_out, 22);
  BatchedDense layer = batched_dense(dense_new(n_in, n_out, shared_f16(w), shared_f16(b)), 16);
  auto widened = AlignedVec<float>::zeroed(16 * n_in);
  // Two rows lie below kRowsAsTheyAre and 8 rows lie at it.
  for (std::size_t rows : {2u, 8u}) {
    auto zeros = AlignedVec<f16>::zeroed(rows * n_in);
    auto x = random_f16(rows * n_in, 23);
    auto x_wide = AlignedVec<float>::zeroed(rows * n_in);
    matmul::reference::f16_to_f32(x.size(), x.data(), x_wide.data());
    const bool widened_rows_count = rows < kRowsAsTheyAre;
    std::vector<f16> want(rows * n_out);
    matmul::reference::matmul_f16(n_in, n_out, rows, n_out, w.data(), b.data(),
                                  widened_rows_count ? x.data() : zeros.data(), nullptr,
                                  want.data(), false);
    // The view's fp16 rows are zeros while its widened rows hold x. The product therefore shows
    // which rows the layer read: x for 2 rows, zeros for 8.
    BatchView view{zeros.as_slice(), 1, n_in, x_wide.data()};
    BatchView y = dense_forward(layer, view, widened);
    EXPECT_EQ(std::memcmp(y.data.data(), want.data(), want.size() * 2), 0) << rows;
    // The default finish has no widened span, so the output carries no widened rows even though
    // the input did.
    EXPECT_EQ(y.widened, nullptr);
  }
}

// A layer without outputs gives an empty result on any thread count, and
// does not divide its (no) columns into pieces.
TEST(Dense, NoOutputsGiveAnEmptyResult) {
  const std::size_t n_in = 32;
  // With zero outputs there are zero chunks. Pieces come to (0 + 5) / 6 = 0 on several threads and
  // (0 + 0) / 1 = 0 on one, so no piece runs.
  BatchedDense layer = batched_dense(
      dense_new(n_in, 0, shared_f16(std::vector<f16>{}), shared_f16(std::vector<f16>{})), 16);
  auto widened = AlignedVec<float>::zeroed(16 * n_in);
  for (std::size_t rows : {std::size_t{1}, std::size_t{16}}) {
    auto x = AlignedVec<f16>::from_vec(random_f16(rows * n_in, 5));
    for (std::size_t threads : {std::size_t{1}, pool::thread_count()}) {
      pool::ThreadLimit limit(threads);
      BatchView y = dense_forward(layer, BatchView{x.as_slice(), 1, n_in}, widened);
      EXPECT_TRUE(y.data.empty()) << rows << " " << threads;
    }
  }
}

TEST(Dense, RefusesEmptyAndOverlongInputs) {
  const std::size_t n_in = 32, n_out = 8;
  BatchedDense layer = batched_dense(dense_new(n_in, n_out, shared_f16(random_f16(n_in * n_out, 3)),
                                               shared_f16(random_f16(n_out, 4))),
                                     48);
  // Forty-nine rows exceed the capacity of 48 given to batched_dense, so the first check in
  // dense_forward stops them.
  auto widened = AlignedVec<float>::zeroed(49 * n_in);
  auto x = AlignedVec<f16>::zeroed(49 * n_in);
  EXPECT_EQ(panic_of([&] {
              dense_forward(layer, BatchView{x.as_slice(), 1, n_in}, widened);
            }),
            "assertion failed: input.data.len() <= self.c.n_in * self.max_batch_size");
  // Zero input values give zero rows, which pass the size checks but fail the check that at least
  // one row is present.
  EXPECT_NE(panic_of([&] {
              dense_forward(layer, BatchView{x.as_slice().first(0), 1, n_in}, widened);
            }),
            "");
}

// Seventeen rows fit the 48-row capacity and every layer check, so only the kernel's own abort
// stops them.
TEST(DenseDeathTest, SeventeenRowsPassTheLayerAndAreRefusedByTheKernel) {
  // The threadsafe style re-executes the test binary for the death test, because the pool may
  // already have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t n_in = 32, n_out = 8;
  BatchedDense layer = batched_dense(dense_new(n_in, n_out, shared_f16(random_f16(n_in * n_out, 3)),
                                               shared_f16(random_f16(n_out, 4))),
                                     48);
  auto widened = AlignedVec<float>::zeroed(48 * n_in);
  auto x = AlignedVec<f16>::zeroed(17 * n_in);
  EXPECT_EXIT(dense_forward(layer, BatchView{x.as_slice(), 1, n_in}, widened),
              ::testing::KilledBySignal(SIGABRT), HasSubstr("unsupported batch size"));
}

// All 48 row items share one parameter set, and each language gets its own seeded scale and shift
// rows. Items start at kNoLanguage, so a test must set a language before normalising a row with
// that item.
LayerNorm layer_norm_of(std::size_t d, std::size_t languages) {
  auto p = std::make_shared<LayerNormParams>();
  p->g = AlignedVec<f16>::from_vec(random_f16(d, 5));
  p->b = AlignedVec<f16>::from_vec(random_f16(d, 6));
  for (std::size_t l = 0; l < languages; ++l) {
    p->scale_rows.push_back(AlignedVec<f16>::from_vec(random_f16(d, 10 + l)));
    p->shift_rows.push_back(AlignedVec<f16>::from_vec(random_f16(d, 50 + l)));
  }
  LayerNorm ln;
  ln.items.assign(48, LayerNormRow{std::move(p), kNoLanguage});
  ln.output = AlignedVec<f16>::zeroed(48 * d);
  ln.n_in = ln.n_out = d;
  ln.items_per_batch = 16;
  return ln;
}

// Fewer rows than 48 give exactly that many result rows; each row uses its
// own item's language; a chosen subset of rows lands at the front.
TEST(LayerNorm, EachRowUsesItsOwnLanguageRows) {
  const std::size_t d = 64;
  LayerNorm ln = layer_norm_of(d, 4);
  auto x = AlignedVec<f16>::from_vec(random_f16(3 * d, 7));
  // Rows 0, 1 and 2 take languages 1, 2 and 3, so row r is checked against scale and shift row r +
  // 1.
  for (std::size_t r = 0; r < 3; ++r) ln.items[r].language = r + 1;
  // Only 3 rows are present, below the 8 worth the pool, so the serial loop runs. Items 3 to 47
  // find no row and add nothing to the output size.
  BatchView y = layer_norm_forward(ln, BatchView{x.as_slice(), 3, d});
  ASSERT_EQ(y.data.size(), 3 * d);
  const auto& p = *ln.items[0].params;
  for (std::size_t r = 0; r < 3; ++r) {
    std::vector<f16> want(d);
    matmul::reference::layer_norm_f16(d, x.data() + r * d, want.data(), p.g.data(), p.b.data(),
                                      p.scale_rows[r + 1].data(), p.shift_rows[r + 1].data());
    EXPECT_EQ(std::memcmp(y.data.data() + r * d, want.data(), d * 2), 0) << r;
  }
  // Only row 2, with item 0's language.
  ln.items[0].language = 3;
  std::vector<std::size_t> pick{2};
  BatchView last = layer_norm_forward_rows(ln, BatchView{x.as_slice(), 3, d}, pick);
  ASSERT_EQ(last.data.size(), d);
  std::vector<f16> want(d);
  matmul::reference::layer_norm_f16(d, x.data() + 2 * d, want.data(), p.g.data(), p.b.data(),
                                    p.scale_rows[3].data(), p.shift_rows[3].data());
  EXPECT_EQ(std::memcmp(last.data.data(), want.data(), d * 2), 0);
  // One parameter set serves every row item.
  EXPECT_EQ(ln.items[0].params, ln.items[47].params);
}

// Asked for widened rows, a few rows are also written widened (and the view
// carries them), the same rows as without; many rows are not.
TEST(LayerNorm, AFewRowsAreAlsoWrittenWidened) {
  const std::size_t d = 64;
  LayerNorm ln = layer_norm_of(d, 4);
  // Languages cycle through 0 to 3, so every item points at an existing language row.
  for (std::size_t r = 0; r < ln.items.size(); ++r) ln.items[r].language = r % 4;
  // This buffer has room for 16 widened rows, plus a -7 sentinel one float past them.
  auto wide = AlignedVec<float>::from_vec(std::vector<float>(16 * d + 1, -7.0f));
  // Rows 1, 3 and 7 fall below kRowsAsTheyAre and are written widened; 8 rows are not.
  for (std::size_t rows : {1u, 3u, 7u, 8u}) {
    auto x = AlignedVec<f16>::from_vec(random_f16(rows * d, 8 + rows));
    const BatchView view{x.as_slice(), rows, d};
    std::vector<f16> plain(rows * d);
    // A run without a widened span gives the fp16 rows that the widened run must reproduce.
    const BatchView want = layer_norm_forward(ln, view);
    std::memcpy(plain.data(), want.data.data(), rows * d * 2);
    const BatchView got = layer_norm_forward(ln, view, wide.as_mut_slice());
    ASSERT_EQ(std::memcmp(got.data.data(), plain.data(), rows * d * 2), 0) << rows;
    if (rows < kRowsAsTheyAre) {
      ASSERT_EQ(got.widened, wide.data());
      for (std::size_t j = 0; j < rows * d; ++j) {
        ASSERT_EQ(wide.data()[j], matmul::fp16_to_float(plain[j])) << rows << " " << j;
      }
    } else {
      EXPECT_EQ(got.widened, nullptr);
    }
    EXPECT_EQ(wide.data()[16 * d], -7.0f);
    // A single picked row is below kRowsAsTheyAre even when rows is 8, so it is always written
    // widened. It overwrites the front of the same buffer.
    std::vector<std::size_t> pick{rows - 1};
    const BatchView one = layer_norm_forward_rows(ln, view, pick, wide.as_mut_slice());
    ASSERT_EQ(one.widened, wide.data());
    for (std::size_t j = 0; j < d; ++j) {
      ASSERT_EQ(wide.data()[j], matmul::fp16_to_float(one.data[j])) << rows << " " << j;
    }
  }
}

}  // namespace
}  // namespace cpu_model

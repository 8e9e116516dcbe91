/*
 * Checks the vector kernels of the matmul library bit for bit against scalar reference versions:
 * fp16 conversions, matrix products in normal, chunked, widened and transposed forms,
 * single-precision matrix-vector products, softmax, attention values, GELU, addition, layer norm,
 * exponentials and the log-softmax pieces. The Kernels fixture switches the wide-vector flag
 * before each parameterized test, so those tests run once asking for 512-bit kernels and once with
 * the 256-bit ones. Inputs come from seeded generators, so a failure repeats on every run. Outputs
 * are pre-filled with sentinel bit patterns, so any write outside the requested range shows up in
 * the comparisons. Death tests at the end check that broken preconditions abort with the expected
 * assertion text.
 */
#include "dive/matmul/matmul.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "dive/aligned/aligned_vec.h"
#include "dive/matmul/fp16.h"
#include "dive/matmul/reference.h"

namespace matmul {
namespace {

using aligned::AlignedVec;

// Random finite fp16 values spread over several binades, with some large
// ones so that sums overflow to infinity now and then.
std::vector<f16> random_f16(std::size_t n, std::uint32_t seed, float range = 2.0f) {
  // A fixed seed makes the data the same on every run; values are drawn uniformly in single
  // precision and only then rounded by float_to_fp16, so range sets how far they spread.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  std::vector<f16> v(n);
  for (auto& h : v) h = float_to_fp16(dist(gen));
  return v;
}

// The kernels assert pointer alignment (see the misuse cases at the end), so every input and
// output handed to them is wrapped here first.
AlignedVec<f16> buffer(std::vector<f16> v) {
  return AlignedVec<f16>::from_vec(std::move(v));
}

// Compares raw bit patterns rather than using ==, so a NaN matches a NaN with the same bits and
// 0.0 differs from -0.0; the bit-for-bit tests rely on both.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Runs over all 65536 half-precision patterns, subnormals, infinities and NaNs included, against
// the F16C widening instruction; the hex value in a failure message is the failing input pattern.
TEST(Fp16, PortableWideningMatchesTheProcessorForEveryValue) {
  for (std::uint32_t i = 0; i < 65536; ++i) {
    auto h = static_cast<f16>(i);
    ASSERT_TRUE(same_bits(fp16_to_float(h), _cvtsh_ss(h))) << std::hex << i;
  }
}

TEST(Fp16, PortableNarrowingMatchesTheProcessor) {
  auto check = [](std::uint32_t bits) {
    float f = std::bit_cast<float>(bits);
    // The hardware conversion rounds to nearest with ties to even, so the portable narrowing must
    // break ties the same way.
    ASSERT_EQ(float_to_fp16(f), _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)) << std::hex << bits;
  };
  // Every fp16 value, the midpoints between neighbours and one unit either side.
  for (std::uint32_t i = 0; i < 65536; ++i) {
    // w is the float pattern of each fp16 value. A float keeps 13 more fraction bits than fp16, so
    // for normal values 0x1000 units of the last place is half an fp16 step: 0xfff, 0x1000 and
    // 0x1001 land just below, on and just above the tie. At i == 0, w - d wraps around to patterns
    // with the sign bit set, which are negative NaNs; unsigned wrap keeps this defined.
    std::uint32_t w = std::bit_cast<std::uint32_t>(fp16_to_float(static_cast<f16>(i)));
    for (std::uint32_t d : {0u, 1u, 0xfffu, 0x1000u, 0x1001u, 0x1fffu}) {
      check(w + d);
      check(w - d);
    }
  }
  // A sweep over the whole 32-bit space.
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 4093) {
    check(static_cast<std::uint32_t>(bits));
  }
}

// The products' tests run on both kinds of kernel: the 512-bit ones (where
// the processor has them) and the 256-bit ones.
class Kernels : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // On a processor without 512-bit support the flag may stay off even when wide is asked for, so
    // only the narrow case is asserted.
    set_wide_vectors(GetParam());
    if (!GetParam()) {
      ASSERT_FALSE(wide_vectors());
    }
  }
  // Turns the flag back on after every parameterized test, so tests outside this fixture always
  // run with wide vectors requested.
  void TearDown() override { set_wide_vectors(true); }
};

// The name generator gives test names ending in /Wide and /Narrow.
INSTANTIATE_TEST_SUITE_P(Both, Kernels, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Wide" : "Narrow"; });

// Every batch size from 1 to 16, with and without bias, in a chunk of rows
// inside a wider output: the vector kernel, the scalar reference and a
// batch-1 call per row all agree bit for bit, and nothing outside the chunk
// is written. The chunk lengths cover whole and partial groups of the
// kernel's output tiles (8, 16 and 24 rows) and the single rows after them.
TEST_P(Kernels, MatmulF16EveryBatchSizeMatchesTheReferenceAndBatchOneBitForBit) {
  // n_in is a multiple of 8, which the kernel asserts; n_out = 61 is not a multiple of 8, so the
  // last tile of a full-width call is partial.
  const std::uint64_t n_in = 96, n_out = 61;
  auto w = buffer(random_f16(n_out * n_in, 1, 4.0f));
  auto b = buffer(random_f16(n_out, 2));
  // Chunk lengths from one row up to the full 61 rows.
  for (std::uint64_t n_crnt : {1u, 7u, 14u, 24u, 40u, 61u})
    for (std::uint64_t batch = 1; batch <= 16; ++batch) {
      auto x = buffer(random_f16(batch * n_in, 100 + batch, 8.0f));
      // The null bias runs the bias-free path; the second pass adds the bias.
      for (const f16* bias : std::array<const f16*, 2>{nullptr, b.data()}) {
        // Any element past n_crnt that still holds this pattern after the call was never written.
        const f16 kUntouched = 0x7bff;
        auto y = buffer(std::vector<f16>(batch * n_out, kUntouched));
        auto want = buffer(std::vector<f16>(batch * n_out, kUntouched));
        // A null scratch with transposed false selects the normal product; the misuse cases show
        // that scratch must be null in this mode.
        matmul_f16(n_in, n_out, batch, n_crnt, w.data(), bias, x.data(), nullptr, y.data(), false);
        reference::matmul_f16(n_in, n_out, batch, n_crnt, w.data(), bias, x.data(), nullptr,
                              want.data(), false);
        // Two bytes per fp16, so this covers the whole output, rows outside the chunk included.
        ASSERT_EQ(std::memcmp(y.data(), want.data(), batch * n_out * 2), 0)
            << "batch " << batch << " rows " << n_crnt;
        for (std::uint64_t k = 0; k < batch; ++k) {
          // Row k is copied into a buffer of its own so that the batch-1 call reads exactly that
          // input and nothing past it.
          auto row = buffer(std::vector<f16>(x.as_slice().begin() + k * n_in,
                                             x.as_slice().begin() + (k + 1) * n_in));
          auto single = buffer(std::vector<f16>(n_out, kUntouched));
          matmul_f16(n_in, n_out, 1, n_crnt, w.data(), bias, row.data(), nullptr, single.data(),
                     false);
          for (std::uint64_t o = 0; o < n_out; ++o) {
            // The output is laid out by batch row with stride n_out even when only n_crnt columns
            // are written, so element o of row k sits at k * n_out + o.
            ASSERT_EQ(y.data()[k * n_out + o], single.data()[o]) << batch << " " << k << " " << o;
            // single was filled with the same sentinel, so the check above already compared
            // sentinel to sentinel here; this one pins the batched output to the sentinel itself.
            if (o >= n_crnt) {
              ASSERT_EQ(y.data()[k * n_out + o], kUntouched);
            }
          }
        }
      }
    }
}

TEST_P(Kernels, MatmulF16WideInputsMatchTheReference) {
  // Rows wider than the single-row path widens on the stack take the general path.
  for (std::uint64_t n_in : {4096u, 4104u}) {
    const std::uint64_t n_out = 19;
    auto w = buffer(random_f16(n_out * n_in, 61));
    // Two rows of input; the batch-1 call reads only the first.
    auto x = buffer(random_f16(2 * n_in, 62));
    for (std::uint64_t batch : {1u, 2u}) {
      auto y = buffer(std::vector<f16>(batch * n_out));
      auto want = buffer(std::vector<f16>(batch * n_out));
      matmul_f16(n_in, n_out, batch, n_out, w.data(), nullptr, x.data(), nullptr, y.data(), false);
      reference::matmul_f16(n_in, n_out, batch, n_out, w.data(), nullptr, x.data(), nullptr,
                            want.data(), false);
      EXPECT_EQ(std::memcmp(y.data(), want.data(), batch * n_out * 2), 0) << n_in << " " << batch;
    }
  }
}

TEST_P(Kernels, MatmulF16ChunkPointersOffsetIntoTheMatrixGiveTheSameRows) {
  // A dense layer calls the kernel per chunk of 8 output rows with w, b and y
  // offset to the chunk; n_in a multiple of 32 keeps each chunk 64-byte aligned.
  const std::uint64_t n_in = 64, n_out = 20, batch = 3;
  auto w = buffer(random_f16(n_out * n_in, 5));
  auto b = buffer(random_f16(n_out, 6));
  auto x = buffer(random_f16(batch * n_in, 7));
  auto whole = buffer(std::vector<f16>(batch * n_out));
  auto chunked = buffer(std::vector<f16>(batch * n_out));
  matmul_f16(n_in, n_out, batch, n_out, w.data(), b.data(), x.data(), nullptr, whole.data(), false);
  for (std::uint64_t i = 0; i < n_out; i += 8) {
    // With n_out = 20 the chunks start at 0, 8 and 16, with lengths 8, 8 and 4.
    std::uint64_t len = std::min<std::uint64_t>(8, n_out - i);
    // n_out stays the full 20, so each output row keeps its stride, while crnt_out is the chunk
    // length and w, b and y all move to the chunk's first row.
    matmul_f16(n_in, n_out, batch, len, w.data() + i * n_in, b.data() + i, x.data(), nullptr,
               chunked.data() + i, false);
  }
  EXPECT_EQ(std::memcmp(whole.data(), chunked.data(), batch * n_out * 2), 0);
}

// Rows widened once by the caller give what the fp16 rows give, for every
// batch size, in a chunk of columns inside a wider output.
TEST_P(Kernels, MatmulF16WidenedEveryBatchSizeMatchesTheFp16RowsBitForBit) {
  // n_crnt = 37 is less than n_out = 45, so the widened kernel must also leave the last 8 columns
  // of each row alone.
  const std::uint64_t n_in = 160, n_out = 45, n_crnt = 37;
  auto w = buffer(random_f16(n_out * n_in, 11, 4.0f));
  auto b = buffer(random_f16(n_out, 12));
  for (std::uint64_t batch = 1; batch <= 16; ++batch) {
    auto x = buffer(random_f16(batch * n_in, 200 + batch, 8.0f));
    auto xs = AlignedVec<float>::zeroed(batch * n_in);
    // The whole batch is widened to floats once, and the widened kernel takes that float copy in
    // place of the fp16 rows.
    f16_to_f32(batch * n_in, x.data(), xs.data());
    for (const f16* bias : std::array<const f16*, 2>{nullptr, b.data()}) {
      const f16 kUntouched = 0x7bff;
      auto y = buffer(std::vector<f16>(batch * n_out, kUntouched));
      auto want = buffer(std::vector<f16>(batch * n_out, kUntouched));
      matmul_f16_widened(n_in, n_out, batch, n_crnt, w.data(), bias, xs.data(), y.data());
      // The comparison is against matmul_f16 rather than the reference; the earlier test ties
      // matmul_f16 to the reference bit for bit.
      matmul_f16(n_in, n_out, batch, n_crnt, w.data(), bias, x.data(), nullptr, want.data(), false);
      ASSERT_EQ(std::memcmp(y.data(), want.data(), batch * n_out * 2), 0) << "batch " << batch;
    }
  }
}

TEST_P(Kernels, MatmulF16NullBiasGivesThePureDotProductAndEmptyInputsWriteNothing) {
  // Eight products of 1 × 2 sum to exactly 16, which fp16 holds exactly, so the expected value
  // needs no rounding.
  std::vector<f16> ones(8, float_to_fp16(1.0f)), twos(8, float_to_fp16(2.0f));
  auto w = buffer(ones);
  auto x = buffer(twos);
  // The output starts with a sentinel, so the check shows it was overwritten.
  auto y = buffer({0x1234});
  matmul_f16(8, 1, 1, 1, w.data(), nullptr, x.data(), nullptr, y.data(), false);
  EXPECT_EQ(fp16_to_float(y.data()[0]), 16.0f);

  auto untouched = buffer(std::vector<f16>(4, 0x1234));
  // In the normal mode n_in = 0 writes nothing, unlike the transposed mode below, which writes
  // zeros; crnt_out = 0 on the next line must write nothing either.
  matmul_f16(0, 2, 2, 2, w.data(), nullptr, x.data(), nullptr, untouched.data(), false);
  matmul_f16(8, 2, 2, 0, w.data(), nullptr, x.data(), nullptr, untouched.data(), false);
  EXPECT_THAT(untouched.as_slice(), ::testing::Each(0x1234));
}

TEST_P(Kernels, MatmulF16TransposedProductMatchesTheReference) {
  for (std::uint64_t n_in : {0u, 1u, 7u, 64u, 220u}) {
    for (std::uint64_t n_out : {8u, 16u, 40u, 64u, 96u, 120u, 136u, 200u}) {
      // max(1, ...) keeps each buffer non-empty when a size is zero. Every n_out here is a
      // multiple of 8, which the transposed mode asserts.
      auto w = buffer(random_f16(std::max<std::uint64_t>(1, n_in * n_out), 11 + n_in));
      auto x = buffer(random_f16(std::max<std::uint64_t>(1, n_in), 12 + n_out, 1.0f));
      auto scratch = AlignedVec<float>::zeroed(n_out);
      auto want_scratch = AlignedVec<float>::zeroed(n_out);
      // The two outputs start from different sentinels, so the comparison passes only when both
      // calls write every element.
      auto y = buffer(std::vector<f16>(n_out, 0x1234));
      auto want = buffer(std::vector<f16>(n_out, 0x4321));
      matmul_f16(n_in, n_out, 1, n_out, w.data(), nullptr, x.data(), scratch.data(), y.data(),
                 true);
      reference::matmul_f16(n_in, n_out, 1, n_out, w.data(), nullptr, x.data(), want_scratch.data(),
                            want.data(), true);
      ASSERT_EQ(std::memcmp(y.data(), want.data(), n_out * 2), 0) << n_in << "x" << n_out;
      // The float scratch is compared too, four bytes per element, so its final contents must
      // match the reference's as well.
      ASSERT_EQ(std::memcmp(scratch.data(), want_scratch.data(), n_out * 4), 0)
          << n_in << "x" << n_out;
      // With no inputs the sum is empty; beyond matching the reference, every output must be the
      // all-zero pattern, positive zero.
      if (n_in == 0) {
        EXPECT_THAT(y.as_slice(), ::testing::Each(0));
      }
    }
  }
}

TEST_P(Kernels, MatvecF16F32MatchesTheReferenceInSinglePrecision) {
  for (std::uint64_t n_out : {0u, 1u, 5u, 220u}) {
    const std::uint64_t n_in = 64;
    auto w = buffer(random_f16(std::max<std::uint64_t>(1, n_out * n_in), 21));
    auto b = buffer(random_f16(std::max<std::uint64_t>(1, n_out), 22));
    auto x = buffer(random_f16(n_in, 23));
    for (const f16* bias : std::array<const f16*, 2>{nullptr, b.data()}) {
      // One slot past n_out holds -1, and the loop's o <= n_out checks that it is never written,
      // for n_out = 0 too.
      std::vector<float> y(n_out + 1, -1.0f), want(n_out + 1, -1.0f);
      matvec_f16_f32(n_in, n_out, w.data(), bias, x.data(), y.data());
      reference::matvec_f16_f32(n_in, n_out, w.data(), bias, x.data(), want.data());
      for (std::uint64_t o = 0; o <= n_out; ++o) ASSERT_TRUE(same_bits(y[o], want[o])) << o;
    }
  }
}

// Under the IEEE binary16 layout, a NaN has an all-ones exponent and a nonzero fraction. Any two
// NaNs count as equal whatever their sign and payload; all other values, signed zeros and
// infinities included, must match bit for bit.
bool same_fp16(f16 a, f16 b) {
  bool nan_a = (a & 0x7c00) == 0x7c00 && (a & 0x3ff) != 0;
  bool nan_b = (b & 0x7c00) == 0x7c00 && (b & 0x3ff) != 0;
  return nan_a || nan_b ? nan_a == nan_b : a == b;
}

// Attention weights to the bit, over lengths around the 8-wide blocks, with
// scores that tie, vanish in the exponential, are infinite, signed zeros or
// not numbers at all.
TEST(SoftmaxF16, MatchesTheReferenceBitForBit) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-40.0f, 40.0f);
  // Each special list overwrites the start of the random scores; when n is shorter than a list,
  // only its first n entries are used.
  const std::vector<std::vector<float>> specials = {
      {},
      {0.0f, -0.0f, 0.0f},
      {-INFINITY, 3.0f},
      {NAN, 1.0f, 2.0f, 1.0f, 2.0f, 1.0f, 2.0f, 1.0f, 2.0f, NAN},
      {-1e30f, 0.0f, 1e30f},
      {5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f},
      // The largest score, then one that is not a number in its lane.
      {100.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, NAN},
  };
  for (std::uint64_t n : {1u, 3u, 7u, 8u, 9u, 16u, 17u, 200u}) {
    for (const auto& head : specials) {
      for (float scale : {0.125f, 1.0f}) {
        std::vector<float> dots(n);
        for (auto& d : dots) d = dist(gen);
        std::copy_n(head.begin(), std::min<std::size_t>(head.size(), n), dots.begin());
        // Both functions get their own copy of the scores, and the check below asks that whatever
        // either leaves in them matches to the bit.
        auto want = dots;
        std::vector<f16> probs(n, 0x1234), want_probs(n, 0x1234);
        softmax_f16(n, dots.data(), scale, probs.data());
        reference::softmax_f16(n, want.data(), scale, want_probs.data());
        for (std::uint64_t j = 0; j < n; ++j) {
          ASSERT_TRUE(same_bits(dots[j], want[j])) << n << " " << j;
          // Plain equality, not same_fp16, so even NaN results must carry the same bits as the
          // reference.
          ASSERT_EQ(probs[j], want_probs[j]) << n << " " << j;
        }
      }
    }
  }
}

// Several queries against one set of keys: each query's scores are those
// of the one-query product, to the bit, on either kind of kernel.
TEST_P(Kernels, MatvecRowsGiveEachRowsOwnProduct) {
  for (std::uint64_t n_in : {8u, 64u}) {
    for (std::uint64_t n_out : {1u, 7u, 200u}) {
      auto w = buffer(random_f16(n_out * n_in, 71 + n_out));
      // Enough input for kMaxQueries queries, laid one after another with stride n_in.
      auto x = buffer(random_f16(kMaxQueries * n_in, 72 + n_in));
      for (std::uint64_t rows = 1; rows <= kMaxQueries; ++rows) {
        std::vector<AlignedVec<float>> got;
        std::vector<float*> at;
        for (std::uint64_t k = 0; k < rows; ++k) {
          // Each query writes through its own pointer into a buffer with one spare slot holding
          // -7, which must survive the call.
          got.push_back(AlignedVec<float>::from_vec(std::vector<float>(n_out + 1, -7.0f)));
          at.push_back(got.back().data());
        }
        matvec_f16_f32_rows(n_in, n_out, rows, w.data(), x.data(), at.data());
        for (std::uint64_t k = 0; k < rows; ++k) {
          auto want = AlignedVec<float>::from_vec(std::vector<float>(n_out + 1, -7.0f));
          // The rows form takes no bias, so each result is compared with the single-query product
          // without one.
          matvec_f16_f32(n_in, n_out, w.data(), nullptr, x.data() + k * n_in, want.data());
          ASSERT_EQ(std::memcmp(got[k].data(), want.data(), (n_out + 1) * 4), 0)
              << n_in << " " << n_out << " " << rows << " " << k;
        }
      }
    }
  }
}

// Queries sharing their first value rows: each result is the transposed
// product over the shared rows and then its own, laid end to end; what its
// own rows hold where the shared ones stand is never read.
TEST_P(Kernels, AttentionValuesAreTheProductOverSharedThenOwnRows) {
  for (std::uint64_t d : {8u, 24u, 64u, 200u}) {
    for (std::uint64_t n_shared : {0u, 1u, 37u}) {
      // max(1, ...) keeps the shared buffer non-empty when nothing is shared.
      auto shared = buffer(random_f16(std::max<std::uint64_t>(1, n_shared) * d, 81 + d));
      for (std::uint64_t count = 1; count <= kMaxQueries; ++count) {
        std::vector<AlignedVec<f16>> own, probs, got;
        std::vector<ValueQuery> queries;
        for (std::uint64_t k = 0; k < count; ++k) {
          // The first query has only the shared rows; later ones have more, for example n_shared +
          // 4 for k = 1 and n_shared + 7 for k = 2, so lengths differ across the group.
          const std::uint64_t n = n_shared + 3 * k + (k == 0 ? 0 : 1);
          // Each query's own buffer holds all n rows, but only those from row n_shared on are
          // meant to be read.
          own.push_back(buffer(random_f16(std::max<std::uint64_t>(1, n) * d, 90 + k)));
          probs.push_back(buffer(random_f16(std::max<std::uint64_t>(1, n), 95 + k, 1.0f)));
          got.push_back(buffer(std::vector<f16>(d + 1, 0x1234)));
          // The fields are, in order: weights, row count, own rows and output.
          queries.push_back({probs.back().data(), n, own.back().data(), got.back().data()});
        }
        attention_values(d, n_shared, shared.data(), queries);
        for (std::uint64_t k = 0; k < count; ++k) {
          const std::uint64_t n = queries[k].n;
          std::vector<f16> rows(std::max<std::uint64_t>(1, n) * d);
          // The expected rows are the shared ones followed by the query's own rows from n_shared
          // on, and the reference transposed product runs over them.
          std::memcpy(rows.data(), shared.data(), n_shared * d * 2);
          std::memcpy(rows.data() + n_shared * d, own[k].data() + n_shared * d,
                      (n - n_shared) * d * 2);
          std::vector<float> scratch(d);
          std::vector<f16> want(d + 1, 0x1234);
          reference::matmul_f16(n, d, 1, d, rows.data(), nullptr, probs[k].data(), scratch.data(),
                                want.data(), true);
          // d + 1 elements, so the output's spare sentinel slot must survive as well.
          ASSERT_EQ(std::memcmp(got[k].data(), want.data(), (d + 1) * 2), 0)
              << d << " " << n_shared << " " << count << " " << k;
        }
      }
    }
  }
}

TEST(GeluF16, TableMatchesTheReferenceForEveryInputAndTheEdgeCases) {
  std::vector<f16> all(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<f16>(i);
  // All 65536 patterns in place in one call, NaNs and infinities included.
  gelu_f16(all.size(), all.data());
  for (std::uint32_t i = 0; i < 65536; ++i) {
    // same_fp16 accepts any NaN for a NaN, since the two computations may produce different NaN
    // payloads.
    ASSERT_TRUE(same_fp16(all[i], reference::gelu(static_cast<f16>(i)))) << std::hex << i;
  }
  auto g = [](float v) {
    f16 h = float_to_fp16(v);
    gelu_f16(1, &h);
    return h;
  };
  EXPECT_EQ(g(0.0f), 0x0000);
  EXPECT_EQ(g(INFINITY), 0x7c00);
  EXPECT_TRUE(std::isnan(fp16_to_float(g(-INFINITY))));
  EXPECT_TRUE(std::isnan(fp16_to_float(g(NAN))));
  // Large negative inputs must give a result no larger than zero and above -1e-3, with the sign
  // bit set, so either -0 or a tiny negative value passes.
  for (float v : {-20.0f, -100.0f, -60000.0f}) {
    float r = fp16_to_float(g(v));
    EXPECT_TRUE(r <= 0.0f && r > -1e-3f) << v << " -> " << r;
    EXPECT_TRUE(std::signbit(r)) << v;
  }
  // Any length and alignment.
  std::vector<f16> odd{float_to_fp16(1.0f), float_to_fp16(1.0f), float_to_fp16(1.0f)};
  // Starting one element in gives a pointer off any block boundary and a length of 2, and the
  // first element must stay unchanged.
  gelu_f16(2, odd.data() + 1);
  EXPECT_EQ(odd[0], float_to_fp16(1.0f));
  EXPECT_EQ(odd[1], reference::gelu(float_to_fp16(1.0f)));
}

TEST(GeluF16, ConcurrentFirstCallsSeeTheWholeTable) {
  // The table must not exist yet, so this runs in a fresh child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::vector<f16>> inputs(4);
        std::vector<std::thread> threads;
        for (auto& in : inputs) {
          in.resize(65536);
          for (std::uint32_t i = 0; i < 65536; ++i) in[i] = static_cast<f16>(i);
          // Four threads make their first calls at once over the full input range; a thread that
          // read a half-built table would produce wrong values somewhere.
          threads.emplace_back([&in] { gelu_f16(in.size(), in.data()); });
        }
        for (auto& t : threads) t.join();
        for (auto& in : inputs)
          for (std::uint32_t i = 0; i < 65536; ++i)
            if (!same_fp16(in[i], reference::gelu(static_cast<f16>(i)))) std::_Exit(1);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AddF16Inplace, MatchesTheReference) {
  for (std::uint64_t n : {0u, 8u, 1024u}) {
    // The range reaches 40000, so many sums pass the fp16 maximum of 65504. max(1, ...) keeps the
    // buffers non-empty; at n = 0, the one element must stay unchanged.
    auto src = buffer(random_f16(std::max<std::uint64_t>(n, 1), 31, 40000.0f));
    auto dst = buffer(random_f16(std::max<std::uint64_t>(n, 1), 32, 40000.0f));
    auto want = dst.clone();
    add_f16_inplace(n, src.data(), dst.data());
    reference::add_f16_inplace(n, src.data(), want.data());
    EXPECT_EQ(std::memcmp(dst.data(), want.data(), dst.len() * 2), 0) << n;
  }
}

// The forms for pieces of a row: any start (down to one fp16 word) and any
// length, the tail past the last whole block of 8 included; nothing past n
// changes.
TEST(AddF16AndWidenF16, PiecesAtAnyOffsetAndLengthMatchTheReference) {
  for (std::uint64_t offset : {0u, 1u, 3u, 8u}) {
    for (std::uint64_t n : {0u, 1u, 7u, 8u, 13u, 69u}) {
      // Eight spare elements past each piece, and the memcmp over the whole buffer, check that
      // nothing before offset or past n changes.
      auto src = buffer(random_f16(offset + n + 8, 33, 40000.0f));
      auto dst = buffer(random_f16(offset + n + 8, 34, 40000.0f));
      auto want = dst.clone();
      add_f16(n, src.data() + offset, dst.data() + offset);
      reference::add_f16_inplace(n, src.data() + offset, want.data() + offset);
      EXPECT_EQ(std::memcmp(dst.data(), want.data(), dst.len() * 2), 0) << offset << " " << n;

      // The float target is pre-filled with -7 so that writes outside the piece would show.
      auto wide = AlignedVec<float>::from_vec(std::vector<float>(offset + n + 8, -7.0f));
      auto wide_want = wide.clone();
      widen_f16(n, src.data() + offset, wide.data() + offset);
      reference::f16_to_f32(n, src.data() + offset, wide_want.data() + offset);
      EXPECT_EQ(std::memcmp(wide.data(), wide_want.data(), wide.len() * 4), 0)
          << offset << " " << n;
    }
  }
}

// Every single-precision value of magnitude below 88 (beyond, the library
// computes them itself), on all cores: the results are the standard
// library's to the bit, zeros and subnormal results included.
TEST_P(Kernels, ExpF32EveryValueBelow88GivesTheLibrarysExponential) {
  constexpr std::uint32_t kBlock = 1 << 16;
  // Patterns below this bound are every non-negative float under 88, zeros and subnormals
  // included.
  constexpr std::uint32_t kEnd = 0x42b00000;  // 88.0f
  // hardware_concurrency may return 0, so at least one thread runs.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<std::uint32_t> next{0};
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint32_t> first_wrong{0};
  auto work = [&] {
    std::vector<float> x(kBlock);
    // Each thread takes the next block of 65536 patterns from the shared counter until the blocks
    // pass kEnd.
    for (std::uint32_t start; (start = next.fetch_add(kBlock)) < kEnd;) {
      const std::uint32_t n = std::min(kBlock, kEnd - start);
      // Each block runs twice, once with the sign bit clear and once with it set.
      for (std::uint32_t sign : {0u, 0x80000000u}) {
        for (std::uint32_t j = 0; j < n; ++j) x[j] = std::bit_cast<float>((start + j) | sign);
        exp_f32(n, x.data());
        for (std::uint32_t j = 0; j < n; ++j) {
          const float want = std::exp(std::bit_cast<float>((start + j) | sign));
          if (std::bit_cast<std::uint32_t>(x[j]) != std::bit_cast<std::uint32_t>(want)) {
            // fetch_add returns 0 to exactly one thread, so only the first mismatch seen is
            // recorded.
            if (wrong.fetch_add(1) == 0) first_wrong = (start + j) | sign;
          }
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  EXPECT_EQ(wrong.load(), 0u) << "first at bits " << std::hex << first_wrong.load();
}

// Lengths that leave a rest after the blocks of eight, and blocks where one
// lane needs the library's own path.
TEST_P(Kernels, ExpF32RestsAndMixedBlocksMatchTheLibrary) {
  // Infinity, values beyond 88, NaN and values near the bound send a lane to the library's own
  // path; zeros of both signs stay on the fast one.
  const float specials[] = {-INFINITY, 100.0f, -95.0f, NAN, 88.0f, -87.99f, 0.0f, -0.0f};
  for (std::uint64_t n = 0; n <= 19; ++n) {
    for (std::uint64_t special = 0; special < 8; ++special) {
      // One slot past n holds -123 and must stay unchanged.
      std::vector<float> x(n + 1, -123.0f), want(n + 1, -123.0f);
      for (std::uint64_t j = 0; j < n; ++j) x[j] = -0.37f * static_cast<float>(j) + 1.5f;
      // The special value moves between lanes with special; for example n = 19 and special = 7 put
      // it at index 21 % 19 = 2.
      if (n > 0) x[(3 * special) % n] = specials[special];
      // The expected values are computed before exp_f32 overwrites x in place.
      for (std::uint64_t j = 0; j < n; ++j) want[j] = std::exp(x[j]);
      exp_f32(n, x.data());
      EXPECT_EQ(std::memcmp(x.data(), want.data(), x.size() * 4), 0) << n << " " << special;
    }
  }
}

// The pieces of a log-softmax over many scores, against the plain loops
// they replace, bit for bit: scores that are not finite, zeros of both signs
// at the maximum (the first one counts), lanes whose exponential the library
// computes itself, and lengths that leave a rest after the blocks of eight.
TEST_P(Kernels, LogSoftmaxPiecesMatchThePlainLoops) {
  const float inf = std::numeric_limits<float>::infinity();
  auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(-3.0f, 4.0f);
  struct Case {
    const char* name;
    std::vector<float> x;
  };
  std::vector<Case> cases;
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 19u, 1000u, 50257u}) {
    std::vector<float> x(n);
    for (auto& v : x) v = normal(rng);
    // A clean copy is stored first; the same scores then get non-finite values and very low ones
    // before the second case.
    cases.push_back({"normal", x});
    // Every 13th score from index 2 becomes infinite, positive when the index is a multiple of 3:
    // index 2 gets -inf, index 15 gets +inf.
    for (std::size_t j = 2; j < n; j += 13) x[j] = (j % 3 == 0) ? inf : -inf;
    for (std::size_t j = 4; j < n; j += 29) x[j] = std::nanf("");
    for (std::size_t j = 6; j < n; j += 41) x[j] = -120.0f;  // exp(x - m) by the library
    cases.push_back({"not finite, far below", x});
  }
  // The zeros lie in different blocks of eight, in lanes that differ too.
  std::vector<float> zeros(20, -1.5f);
  // Every other score is -1.5, so the zeros are the maximum; they sit at indices 3, 9 and 17, in
  // three different blocks of eight.
  zeros[3] = -0.0f;
  zeros[9] = 0.0f;
  zeros[17] = 0.0f;
  cases.push_back({"zeros at the top, negative first", zeros});
  zeros[3] = 0.0f;
  zeros[9] = -0.0f;
  zeros[17] = -0.0f;
  cases.push_back({"zeros at the top, positive first", zeros});
  // With index 3 now below zero, index 9 holds the first zero, -0.0, and index 18 lies past the
  // two whole blocks of eight.
  zeros[3] = -2.0f;
  zeros[18] = 0.0f;  // in the rest after the blocks
  cases.push_back({"zeros at the top, negative first, positive in the rest", zeros});
  // No score is finite, so the maximum stays -inf and the sum stays 0.
  cases.push_back({"nothing finite", {inf, -inf, std::nanf(""), inf, -inf, inf, -inf, inf, -inf}});
  cases.push_back(
      {"far apart", {3.0e38f, -3.0e38f, 1.0f, 2.0f, -1.0f, 0.5f, 0.25f, 7.0f, -3.0e38f}});
  for (const auto& c : cases) {
    const std::uint64_t n = c.x.size();
    // Strict > keeps the first of several equal maxima: when -0.0 comes first, 0.0 > -0.0 is
    // false, so m stays -0.0, and the bit comparison makes that sign count.
    float m = -inf;
    for (float v : c.x) {
      if (std::isfinite(v) && v > m) m = v;
    }
    EXPECT_EQ(bits(finite_max_f32(n, c.x.data())), bits(m)) << c.name << " " << n;
    // Sequential single-precision accumulation; bit equality means exp_sum_f32 must give exactly
    // this left-to-right float result.
    float s = 0.0f;
    for (float v : c.x) {
      if (std::isfinite(v)) s += std::exp(v - m);
    }
    EXPECT_EQ(bits(exp_sum_f32(n, c.x.data(), m)), bits(s)) << c.name << " " << n;
    // For the case with nothing finite, s is 0 and l is -inf, but no entry is finite, so nothing
    // is selected.
    const float l = std::log(s);
    // A floor of -inf keeps every finite shifted score; higher floors drop more of them.
    for (float floor : {-inf, -12.0f, -3.0f, 0.0f}) {
      std::vector<std::uint32_t> want_at;
      std::vector<float> want_value;
      for (std::uint64_t j = 0; j < n; ++j) {
        if (!std::isfinite(c.x[j])) continue;
        const float v = c.x[j] - m - l;
        if (std::isfinite(v) && v > floor) {
          want_at.push_back(static_cast<std::uint32_t>(j));
          want_value.push_back(v);
        }
      }
      // Space for all n scores; the returned count says how many of the slots are filled.
      std::vector<std::uint32_t> at(n);
      std::vector<float> value(n);
      const std::uint64_t count =
          shifted_above_f32(n, c.x.data(), m, l, floor, at.data(), value.data());
      at.resize(count);
      value.resize(count);
      EXPECT_EQ(at, want_at) << c.name << " " << n << " " << floor;
      ASSERT_EQ(value.size(), want_value.size());
      for (std::size_t k = 0; k < value.size(); ++k) {
        EXPECT_EQ(bits(value[k]), bits(want_value[k])) << c.name << " " << n << " " << k;
      }
    }
  }
}

TEST(LayerNormF16, MatchesTheReference) {
  for (std::uint64_t n : {8u, 64u, 768u, 1024u}) {
    auto x = buffer(random_f16(n, 41, 30.0f));
    auto g = random_f16(n, 42), b = random_f16(n, 43), s = random_f16(n, 44), h = random_f16(n, 45);
    auto y = buffer(std::vector<f16>(n));
    auto want = buffer(std::vector<f16>(n));
    layer_norm_f16(n, x.data(), y.data(), g.data(), b.data(), s.data(), h.data());
    reference::layer_norm_f16(n, x.data(), want.data(), g.data(), b.data(), s.data(), h.data());
    EXPECT_EQ(std::memcmp(y.data(), want.data(), n * 2), 0) << n;
    // The widening form: the same rows, and each value widened beside them.
    auto y2 = buffer(std::vector<f16>(n));
    // The widened output starts one float into a buffer whose first slot holds -7, which must stay
    // unchanged.
    std::vector<float> yw(n + 1, -7.0f);
    layer_norm_f16_widened(n, x.data(), y2.data(), yw.data() + 1, g.data(), b.data(), s.data(),
                           h.data());
    EXPECT_EQ(std::memcmp(y2.data(), want.data(), n * 2), 0) << n;
    EXPECT_EQ(yw[0], -7.0f);
    // Each widened value must equal the widening of the fp16 result, so the float copy adds no
    // extra precision.
    for (std::uint64_t j = 0; j < n; ++j) ASSERT_EQ(yw[j + 1], fp16_to_float(want.data()[j])) << j;
  }
}

TEST(LayerNormF16, ConstantRowsGiveBiasPlusShiftAndEmptyRowsWriteNothing) {
  const std::uint64_t n = 64;
  // Weights and shifts come from plain vectors, not aligned buffers.
  auto g = random_f16(n, 51), b = random_f16(n, 52), s = random_f16(n, 53), h = random_f16(n, 54);
  for (float value : {0.0f, 1.0f}) {
    auto x = buffer(std::vector<f16>(n, float_to_fp16(value)));
    auto y = buffer(std::vector<f16>(n));
    layer_norm_f16(n, x.data(), y.data(), g.data(), b.data(), s.data(), h.data());
    for (std::uint64_t j = 0; j < n; ++j) {
      // A constant row has no spread, so the expected value is b plus h added in single precision
      // and rounded once to fp16.
      ASSERT_EQ(y.data()[j], float_to_fp16(fp16_to_float(b[j]) + fp16_to_float(h[j]))) << j;
    }
  }
  auto x = buffer(std::vector<f16>(8, 0x3c00));
  auto y = buffer(std::vector<f16>(8, 0x1234));
  // n = 0 must leave the sentinel output unchanged.
  layer_norm_f16(0, x.data(), y.data(), g.data(), b.data(), s.data(), h.data());
  EXPECT_THAT(y.as_slice(), ::testing::Each(0x1234));
}

TEST(F16ToF32, ConvertsWholeBlocksAndTheRest) {
  std::vector<f16> values(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) values[i] = static_cast<f16>(i);
  auto src = buffer(values);
  auto dst = AlignedVec<float>::zeroed(65536);
  f16_to_f32(65536, src.data(), dst.data());
  for (std::uint32_t i = 0; i < 65536; ++i) {
    // same_bits makes NaN payloads and the sign of zero count.
    ASSERT_TRUE(same_bits(dst.data()[i], fp16_to_float(static_cast<f16>(i)))) << i;
  }
  // Thirteen values are one block of 8 plus 5 left over; slot 13 holds -7 and must not be written.
  auto thirteen = AlignedVec<float>::from_vec(std::vector<float>(14, -7.0f));
  f16_to_f32(13, src.data() + 0x3c00, thirteen.data());  // 1.0 and the 12 values above it
  for (int j = 0; j < 13; ++j) EXPECT_EQ(thirteen.data()[j], fp16_to_float(0x3c00 + j)) << j;
  EXPECT_EQ(thirteen.data()[13], -7.0f);
}

// Misuse aborts the process with the engine's assertion line.
struct Misuse {
  const char* name;
  // call runs in the death-test child; message must appear in the child's output after the
  // "Assertion failed: " prefix.
  std::function<void()> call;
  const char* message;
};

TEST(KernelPreconditions, MisuseAbortsWithTheAssertionLine) {
  // Runs each case by re-executing the test binary, so the abort ends only the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 512 elements cover the largest read here (8 × 16 weights), with room for the offset pointers.
  static auto w = buffer(std::vector<f16>(512, 0x3c00));
  static auto x = buffer(std::vector<f16>(512, 0x3c00));
  static auto y = buffer(std::vector<f16>(512));
  static auto scratch = AlignedVec<float>::zeroed(64);
  static auto fy = AlignedVec<float>::zeroed(64);
  const f16* W = w.data();
  const f16* X = x.data();
  f16* Y = y.data();
  float* S = scratch.data();
  // Batch sizes 0 and 17 lie just outside the 1 to 16 the other tests use; the offset pointers (W
  // + 8, X + 1, fy.data() + 4, fy.data() + 1) trip the alignment check, and "transposed bias"
  // passes W only because the bias must be null there.
  std::vector<Misuse> cases = {
      {"batch 0", [=] { matmul_f16(8, 8, 0, 8, W, nullptr, X, nullptr, Y, false); },
       "!\"unsupported batch size\", file c/matmul, line 203"},
      {"batch 17", [=] { matmul_f16(8, 8, 17, 8, W, nullptr, X, nullptr, Y, false); },
       "!\"unsupported batch size\", file c/matmul, line 203"},
      {"scratch in normal mode", [=] { matmul_f16(8, 8, 1, 8, W, nullptr, X, S, Y, false); },
       "scratch == NULL, file c/matmul, line 178"},
      {"w misaligned, batch 1",
       [=] { matmul_f16(8, 8, 1, 8, W + 8, nullptr, X, nullptr, Y, false); },
       "x % alignment == 0, file c/matmul, line 12"},
      {"x misaligned, batch 4",
       [=] { matmul_f16(8, 8, 4, 8, W, nullptr, X + 1, nullptr, Y, false); },
       "x % alignment == 0, file c/matmul, line 12"},
      {"n_in 12", [=] { matmul_f16(12, 8, 2, 8, W, nullptr, X, nullptr, Y, false); },
       "n_in % 8 == 0, file c/matmul, line 128"},
      {"transposed without scratch",
       [=] { matmul_f16(8, 8, 1, 8, W, nullptr, X, nullptr, Y, true); },
       "scratch != NULL, file c/matmul, line 173"},
      {"transposed batch 2", [=] { matmul_f16(8, 8, 2, 8, W, nullptr, X, S, Y, true); },
       "batch_size == 1, file c/matmul, line 174"},
      {"transposed chunk", [=] { matmul_f16(8, 16, 1, 8, W, nullptr, X, S, Y, true); },
       "crnt_out == n_out, file c/matmul, line 175"},
      {"transposed bias", [=] { matmul_f16(8, 8, 1, 8, W, W, X, S, Y, true); },
       "!b, file c/matmul, line 75"},
      {"transposed n_out 12", [=] { matmul_f16(8, 12, 1, 12, W, nullptr, X, S, Y, true); },
       "n_out % 8 == 0, file c/matmul, line 78"},
      {"matvec misaligned x", [=] { matvec_f16_f32(8, 8, W, nullptr, X + 1, fy.data()); },
       "x % alignment == 0, file c/matmul, line 12"},
      {"matvec n_in 4", [=] { matvec_f16_f32(4, 8, W, nullptr, X, fy.data()); },
       "n_in % 8 == 0, file c/matmul, line 128"},
      {"widened batch 17", [=] { matmul_f16_widened(8, 8, 17, 8, W, nullptr, fy.data(), Y); },
       "!\"unsupported batch size\", file c/matmul, line 203"},
      {"widened x misaligned",
       [=] { matmul_f16_widened(8, 8, 1, 8, W, nullptr, fy.data() + 4, Y); },
       "x % alignment == 0, file c/matmul, line 12"},
      {"widened n_in 12", [=] { matmul_f16_widened(12, 8, 1, 8, W, nullptr, fy.data(), Y); },
       "n_in % 8 == 0, file c/matmul, line 128"},
      {"add n 12", [=] { add_f16_inplace(12, X, Y); }, "n % 8 == 0, file c/matmul, line 274"},
      {"add misaligned dst", [=] { add_f16_inplace(8, X, Y + 8); },
       "x % alignment == 0, file c/matmul, line 12"},
      {"layer norm n 12", [=] { layer_norm_f16(12, X, Y, X, X, X, X); },
       "n % 8 == 0, file c/matmul, line 295"},
      {"layer norm misaligned x", [=] { layer_norm_f16(8, X + 8, Y, X, X, X, X); },
       "x % alignment == 0, file c/matmul, line 12"},
      {"f16_to_f32 misaligned dst", [=] { f16_to_f32(8, X, fy.data() + 1); },
       "x % alignment == 0, file c/matmul, line 12"},
  };
  for (const auto& c : cases) {
    // A failed assertion aborts, so the child must die of SIGABRT with the expected message in its
    // output.
    EXPECT_EXIT(c.call(), ::testing::KilledBySignal(SIGABRT),
                ::testing::HasSubstr(std::string("Assertion failed: ") + c.message))
        << c.name;
  }
}

}  // namespace
}  // namespace matmul

#include "dive/cpu_model/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/log/log.h"
#include "base/test_support/captured_log.h"
#include "dive/cpu_model/testing/test_support.h"
#include "dive/matmul/fp16.h"

namespace cpu_model {
namespace {

using testing::random_f16;

TEST(Attention, CacheTakes220PositionsThenDropsWithATraceLine) {
  const std::size_t hd = 16;
  AttentionHead head = AttentionHead::empty(hd);
  auto keys = random_f16(221 * hd, 1);
  auto values = random_f16(221 * hd, 2);
  for (std::size_t j = 0; j < 219; ++j) {
    append(head, {keys.data() + j * hd, hd}, {values.data() + j * hd, hd});
  }
  test_support::CapturedLog log;
  append(head, {keys.data() + 219 * hd, hd}, {values.data() + 219 * hd, hd});
  EXPECT_EQ(head.positions(), 220u);
  EXPECT_TRUE(log.records().empty());
  append(head, {keys.data() + 220 * hd, hd}, {values.data() + 220 * hd, hd});
  EXPECT_EQ(head.positions(), 220u);
  EXPECT_EQ(head.v.len(), 220 * hd);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Trace);
  EXPECT_EQ(records[0].target, "cpu_model");
  EXPECT_EQ(records[0].message, "Dropping attention vector because we're at capacity.");
  // The oldest 220 are kept.
  EXPECT_EQ(std::memcmp(head.k.data(), keys.data(), 220 * hd * 2), 0);

  // Below Trace the drop is silent.
  logging::set_max_level(logging::Level::Debug);
  append(head, {keys.data(), hd}, {values.data(), hd});
  EXPECT_EQ(log.records().size(), 1u);

  // attend still runs over all 220 positions, and its probabilities sum to
  // one within fp16 rounding.
  auto q = AlignedVec<f16>::from_vec(random_f16(hd, 3));
  std::vector<f16> out(hd);
  attend(head, q.as_slice(), out.data());
  double sum = 0;
  for (std::size_t j = 0; j < 220; ++j) sum += matmul::fp16_to_float(head.probs.data()[j]);
  EXPECT_NEAR(sum, 1.0, 220 * std::ldexp(1.0, -12));
}

TEST(Attention, ScaleIsTheInverseRootOfTheHeadWidthAndAnEmptyCacheGivesZeros) {
  EXPECT_EQ(AttentionHead::empty(64).scale, 0.125f);
  AttentionHead head = AttentionHead::empty(8);
  auto q = AlignedVec<f16>::from_vec(random_f16(8, 4));
  std::vector<f16> out(8, 0x3c00);
  attend(head, q.as_slice(), out.data());
  EXPECT_EQ(out, std::vector<f16>(8, 0));
}

// Rows of one call: a 16-row call on a slot holding 210 positions appends
// rows 0 to 9 and drops rows 10 to 15; one input of T rows works in slot 0
// only; three one-row inputs go to slots 0, 1 and 2.
TEST(Attention, SequencesGoToTheirSlotsInRowOrder) {
  const std::size_t n_head = 2, hd = 8, d = n_head * hd;
  AttentionLayer layer = attention_layer(AttentionSlot::empty(n_head, hd), 3, d, 48);

  auto qkv3 = AlignedVec<f16>::from_vec(random_f16(3 * 3 * d, 5));
  multi_head_attention(layer, BatchView{qkv3.as_slice(), 3, 3 * d});
  for (std::size_t s = 0; s < 3; ++s) {
    for (std::size_t h = 0; h < n_head; ++h) {
      const AttentionHead& head = layer.items[s].heads[h];
      ASSERT_EQ(head.positions(), 1u);
      EXPECT_EQ(std::memcmp(head.k.data(), qkv3.data() + s * 3 * d + d + h * hd, hd * 2), 0);
      EXPECT_EQ(std::memcmp(head.v.data(), qkv3.data() + s * 3 * d + 2 * d + h * hd, hd * 2), 0);
    }
  }

  // Slot 0 up to 210 positions (one input of 16 rows at a time).
  AttentionLayer one = attention_layer(AttentionSlot::empty(n_head, hd), 3, d, 48);
  std::size_t seed = 10;
  while (one.items[0].heads[0].positions() < 208) {
    auto rows = AlignedVec<f16>::from_vec(random_f16(16 * 3 * d, seed++));
    multi_head_attention(one, BatchView{rows.as_slice(), 1, 3 * d});
  }
  auto two = AlignedVec<f16>::from_vec(random_f16(2 * 3 * d, seed++));
  multi_head_attention(one, BatchView{two.as_slice(), 1, 3 * d});
  ASSERT_EQ(one.items[0].heads[0].positions(), 210u);
  EXPECT_EQ(one.items[1].heads[0].positions(), 0u);
  EXPECT_EQ(one.items[2].heads[1].positions(), 0u);

  auto sixteen = AlignedVec<f16>::from_vec(random_f16(16 * 3 * d, seed++));
  // Rows 10 to 15 all attend over the same 220 positions: with equal
  // queries their results are equal.
  for (std::size_t r = 11; r < 16; ++r) {
    std::memcpy(sixteen.data() + r * 3 * d, sixteen.data() + 10 * 3 * d, d * 2);
  }
  BatchView out = multi_head_attention(one, BatchView{sixteen.as_slice(), 1, 3 * d});
  ASSERT_EQ(out.data.size(), 16 * d);
  for (std::size_t h = 0; h < n_head; ++h) {
    const AttentionHead& head = one.items[0].heads[h];
    ASSERT_EQ(head.positions(), 220u);
    for (std::size_t r = 0; r < 10; ++r) {
      EXPECT_EQ(std::memcmp(head.k.data() + (210 + r) * hd, sixteen.data() + r * 3 * d + d + h * hd,
                            hd * 2),
                0);
    }
  }
  for (std::size_t r = 11; r < 16; ++r) {
    EXPECT_EQ(std::memcmp(out.data.data() + r * d, out.data.data() + 10 * d, d * 2), 0) << r;
  }
}

// Asked for widened results, each head writes its results widened as well,
// for every slot's rows, and the results themselves do not change.
TEST(Attention, WidenedResultsAreTheResultsWidened) {
  const std::size_t n_head = 2, hd = 8, d = n_head * hd;
  AttentionLayer plain = attention_layer(AttentionSlot::empty(n_head, hd), 3, d, 48);
  AttentionLayer wide = attention_layer(AttentionSlot::empty(n_head, hd), 3, d, 48);
  auto widened = AlignedVec<float>::zeroed(3 * d + 1);
  for (std::uint32_t step = 0; step < 4; ++step) {
    auto qkv = AlignedVec<f16>::from_vec(random_f16(3 * 3 * d, 40 + step));
    BatchView want = multi_head_attention(plain, BatchView{qkv.as_slice(), 3, 3 * d});
    widened.data()[3 * d] = -7.0f;
    BatchView got =
        multi_head_attention(wide, BatchView{qkv.as_slice(), 3, 3 * d}, widened.as_mut_slice());
    ASSERT_EQ(got.data.size(), 3 * d);
    ASSERT_EQ(std::memcmp(got.data.data(), want.data.data(), 3 * d * 2), 0) << step;
    ASSERT_EQ(got.widened, widened.data());
    EXPECT_EQ(want.widened, nullptr);
    for (std::size_t j = 0; j < 3 * d; ++j) {
      ASSERT_EQ(widened.data()[j], matmul::fp16_to_float(got.data[j])) << step << " " << j;
    }
    EXPECT_EQ(widened.data()[3 * d], -7.0f);
  }
}

// Slots whose caches begin alike, in a three-input one-token step: reading
// the shared start once gives, to the bit, what each slot's own cache gives,
// for any choice of slots, the first read from being any of them; a sharing
// claim longer than a head's cache falls back to the own caches.
TEST(Attention, SharedCacheStartsGiveWhatEachSlotsOwnCacheGives) {
  const std::size_t n_head = 2, hd = 64, d = n_head * hd;
  // Slot 0 gets 30 positions, slots 1 and 2 copy them, then all three move
  // on by two steps of their own rows.
  AttentionLayer base = attention_layer(AttentionSlot::empty(n_head, hd), 3, d, 48);
  std::uint32_t seed = 60;
  for (int chunk = 0; chunk < 2; ++chunk) {
    auto rows = AlignedVec<f16>::from_vec(random_f16(15 * 3 * d, seed++));
    multi_head_attention(base, BatchView{rows.as_slice(), 1, 3 * d});
  }
  for (std::size_t s = 1; s < 3; ++s) base.items[s] = base.items[0].clone();
  for (int step = 0; step < 2; ++step) {
    auto qkv = AlignedVec<f16>::from_vec(random_f16(3 * 3 * d, seed++));
    multi_head_attention(base, BatchView{qkv.as_slice(), 3, 3 * d});
  }
  struct Case {
    std::vector<std::size_t> slots;
    std::size_t positions;
  };
  const Case cases[] = {{{0, 1, 2}, 30}, {{2, 0}, 30},    {{1, 2}, 17},         {{0, 1, 2}, 0},
                        {{0, 1, 2}, 40}, {{0, 0, 1}, 30}, {{0, 1, 2, 2, 1}, 30}};
  for (const Case& c : cases) {
    AttentionLayer own = attention_layer(AttentionSlot::empty(n_head, hd), 3, d, 48);
    AttentionLayer together = attention_layer(AttentionSlot::empty(n_head, hd), 3, d, 48);
    for (std::size_t s = 0; s < 3; ++s) {
      own.items[s] = base.items[s].clone();
      together.items[s] = base.items[s].clone();
    }
    auto want_wide = AlignedVec<float>::zeroed(3 * d);
    auto got_wide = AlignedVec<float>::zeroed(3 * d);
    for (int step = 0; step < 2; ++step) {
      auto qkv = AlignedVec<f16>::from_vec(random_f16(3 * 3 * d, 70 + step));
      BatchView want =
          multi_head_attention(own, BatchView{qkv.as_slice(), 3, 3 * d}, want_wide.as_mut_slice());
      const SharedCache shared{c.slots, c.positions};
      BatchView got = multi_head_attention(together, BatchView{qkv.as_slice(), 3, 3 * d},
                                           got_wide.as_mut_slice(), &shared);
      ASSERT_EQ(std::memcmp(got.data.data(), want.data.data(), 3 * d * 2), 0)
          << c.positions << " " << step;
      ASSERT_EQ(std::memcmp(got_wide.data(), want_wide.data(), 3 * d * 4), 0);
      for (std::size_t s = 0; s < 3; ++s) {
        for (std::size_t h = 0; h < n_head; ++h) {
          const auto& a = together.items[s].heads[h];
          const auto& b = own.items[s].heads[h];
          ASSERT_EQ(a.positions(), b.positions());
          ASSERT_EQ(std::memcmp(a.k.data(), b.k.data(), a.k.len() * 2), 0);
          ASSERT_EQ(std::memcmp(a.v.data(), b.v.data(), a.v.len() * 2), 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace cpu_model

/*
 * Checks the slot-context functions against a model of 2 or 8 layers whose heads hold 16-value
 * positions. The pieces' tensors are filled with a running count, so a wrong copy shows up as a
 * changed value. expected_cache rebuilds, piece by piece, what write_context should leave in a
 * head, and slot_holds compares that with every layer, head and kind of a slot. The fixture's
 * prefill forces a piece list into one slot by marking the other two of its three slots taken. The
 * tests cover slot choice, identical items, shared starts, panics on malformed input, failing cuts
 * and export.
 */
#include "dive/cpu_model/slot_context.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "base/analytics-event/publish.h"
#include "base/panic/panic.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/panic_catcher.h"
#include "dive/cpu_model/error_sender.h"
#include "dive/cpu_model/testing/alpha_events.h"
#include "dive/cpu_model/testing/test_support.h"

namespace cpu_model {
namespace {

using namespace std::chrono_literals;

// A piece of `tokens.size()` positions whose keys and values are numbered
// from `base`, so that every cached value tells where it came from.
ContextPiece numbered_piece(const CpuModel& model, std::size_t tokens, f16 base) {
  const std::size_t layers = model.blocks.size();
  const std::size_t heads = model.blocks[0].attn.items[0].heads.size();
  const std::size_t head_dim = model.blocks[0].attn.items[0].head_dim;
  std::vector<std::uint64_t> dims{1, layers, 2, heads, tokens, head_dim};
  std::vector<f16> data(layers * 2 * heads * tokens * head_dim);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<f16>(base + i);
  // Every token is 1, so pieces differ through their tensors; kv_index 0 selects the tensor's only
  // entry.
  return {std::vector<std::uint32_t>(tokens, 1), std::make_shared<KvTensor>(data, dims), 0};
}

// The keys (kind 0) or values (kind 1) that a head holds after `pieces` were
// appended in order.
std::vector<f16> expected_cache(std::span<const ContextPiece> pieces, std::size_t layer,
                                std::size_t kind, std::size_t head, std::size_t head_dim) {
  std::vector<f16> out;
  for (const auto& p : pieces) {
    // Mirrors write_context: a piece without a shaped tensor empties the cache, while one with a
    // tensor but no tokens adds nothing, since its subspan has length 0.
    if (!p.kv || p.kv->dims().empty()) {
      out.clear();
      continue;
    }
    const std::array<std::size_t, 4> at{p.kv_index, layer, kind, head};
    auto [lo, hi] = tensor_slice_range(*p.kv, at);
    // Only the first tokens.size() positions of the slice are read, the same amount append_piece
    // appends.
    auto values = p.kv->data().subspan(lo, p.tokens.size() * head_dim);
    out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

std::vector<f16> cache_of(const CpuModel& model, std::size_t layer, std::size_t slot,
                          std::size_t kind, std::size_t head) {
  const auto& h = model.blocks[layer].attn.items[slot].heads[head];
  auto s = kind == 0 ? h.k.as_slice() : h.v.as_slice();
  return {s.begin(), s.end()};
}

// Whether every head of the slot holds exactly the pieces' keys and values.
::testing::AssertionResult slot_holds(const CpuModel& model, std::size_t slot,
                                      std::span<const ContextPiece> pieces) {
  const std::size_t head_dim = model.blocks[0].attn.items[0].head_dim;
  for (std::size_t layer = 0; layer < model.blocks.size(); ++layer) {
    for (std::size_t head = 0; head < model.blocks[layer].attn.items[slot].heads.size(); ++head) {
      for (std::size_t kind : {0, 1}) {
        if (cache_of(model, layer, slot, kind, head) !=
            expected_cache(pieces, layer, kind, head, head_dim)) {
          // Names the first mismatching head, so a failure inside a table case can be located.
          return ::testing::AssertionFailure()
                 << "slot " << slot << " layer " << layer << " head " << head << " kind " << kind;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class SlotContextTest : public ::testing::Test {
 protected:
  void SetUp() override { model_.emplace(build(2)); }

  static CpuModel build(std::uint64_t layers) {
    return testing::seeded_model(testing::tiny_architecture(layers, 2, 32, 224), 3);
  }

  // Fills slot s from `pieces` as its only candidate.
  void prefill(std::size_t s, const std::vector<ContextPiece>& pieces) {
    std::vector<std::size_t> taken;
    for (std::size_t o = 0; o < 3; ++o) {
      // With the two other slots taken, write_context has one candidate and must return s. On
      // failure the ASSERT ends only this helper, not the calling test.
      if (o != s) taken.push_back(o);
    }
    ASSERT_EQ(write_context(pieces, slots_, *model_, taken, 3), s);
  }

  std::optional<CpuModel> model_;
  SlotContexts slots_ = SlotContexts(3);
};

TEST_F(SlotContextTest, TheSlotWithTheLongestLeadingRunIsChosenAndRefilledAsTheTableSays) {
  auto& m = *model_;
  const ContextPiece p1 = numbered_piece(m, 3, 1000), p2 = numbered_piece(m, 2, 2000),
                     p3 = numbered_piece(m, 4, 3000), q = numbered_piece(m, 3, 4000);
  struct Case {
    const char* what;
    std::array<std::vector<ContextPiece>, 3> records;
    std::vector<std::size_t> taken;
    std::size_t n_items;
    std::vector<ContextPiece> item;
    std::size_t slot;
  } cases[] = {
      {"every piece matches the slot's record: nothing is appended",
       {{{p1, p2}, {}, {}}},
       {},
       3,
       {p1, p2},
       0},
      {"the longest leading run beats a higher slot with a shorter one",
       {{{p1, p2}, {p1}, {}}},
       {},
       3,
       {p1, p2, p3},
       0},
      {"on a tie the higher slot wins", {{{p1}, {p1}, {q}}}, {}, 3, {p1, p3}, 1},
      {"nothing matches: the highest free candidate is emptied and refilled",
       {{{p1}, {p2}, {q}}},
       {},
       3,
       {p3},
       2},
      {"taken slots are no candidates", {{{p1, p2}, {}, {}}}, {0}, 3, {p1, p2}, 2},
      {"only the first N slots are candidates", {{{}, {}, {p1}}}, {}, 2, {p1}, 1},
      {"a match after a mismatch does not count", {{{q, p1}, {}, {}}}, {}, 1, {p1}, 0},
      {"an empty piece with a tensor appends nothing",
       {{{}, {}, {}}},
       {},
       1,
       {p1, {{}, p2.kv, 0}},
       0},
      {"an empty piece without a tensor empties the slot",
       {{{p3}, {}, {}}},
       {},
       1,
       {p1, {{}, nullptr, 0}, p2},
       0},
  };
  // Each case starts from a fresh model and empty records, so earlier cases leave nothing behind
  // in the caches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_.emplace(build(2));
    slots_ = SlotContexts(3);
    // Slots are prefilled in the order 0, 1, 2; prefill with an empty record cuts that slot to 0
    // positions.
    for (std::size_t s = 0; s < 3; ++s) prefill(s, c.records[s]);
    std::vector<std::size_t> taken = c.taken;
    // For "taken slots are no candidates", slot 0 is taken and slots 1 and 2 both share 0 pieces,
    // so the tie goes to slot 2.
    auto chosen = write_context(c.item, slots_, *model_, taken, c.n_items);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, c.slot);
    EXPECT_EQ(taken.back(), c.slot);
    EXPECT_TRUE(slot_holds(*model_, c.slot, c.item));
    ASSERT_EQ(slots_[c.slot].size(), c.item.size());
    for (std::size_t i = 0; i < c.item.size(); ++i) {
      EXPECT_TRUE(same_piece(slots_[c.slot][i], c.item[i]));
    }
    // Slots other than the chosen one must keep exactly what prefill put there.
    for (std::size_t s = 0; s < 3; ++s) {
      if (s != c.slot) {
        EXPECT_TRUE(slot_holds(*model_, s, c.records[s])) << "slot " << s;
      }
    }
  }
}

TEST_F(SlotContextTest, TwoIdenticalItemsInOneCallTakeTwoSlotsWithTheSameContents) {
  auto& m = *model_;
  std::vector<ContextPiece> item{numbered_piece(m, 3, 100), numbered_piece(m, 5, 200)};
  prefill(0, item);
  std::vector<std::size_t> taken;
  // Slot 0 shares both pieces and slot 1 none, so slot 0 is chosen without any append. The second
  // call has only slot 1 left and refills it from zero.
  EXPECT_EQ(write_context(item, slots_, m, taken, 2), 0u);
  EXPECT_EQ(write_context(item, slots_, m, taken, 2), 1u);
  EXPECT_TRUE(slot_holds(m, 0, item));
  EXPECT_TRUE(slot_holds(m, 1, item));
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1}));
}

// The slots of a call whose pieces begin alike, and how many positions they
// share: the first item's slot leads; a slot that shares nothing with it,
// or only a run with a piece that empties the cache, stays out. The shared
// positions are the same in every head of those slots.
TEST_F(SlotContextTest, SlotsWhosePiecesBeginAlikeShareThosePositions) {
  auto& m = *model_;
  const ContextPiece a = numbered_piece(m, 3, 100), b = numbered_piece(m, 5, 200),
                     c = numbered_piece(m, 2, 300), d = numbered_piece(m, 4, 400);
  const ContextPiece empties{{}, nullptr, 0};
  struct Case {
    std::vector<std::vector<ContextPiece>> items;
    std::vector<std::size_t> together;
    std::size_t positions;
  };
  // In the first case the second and third items share 3 and 8 positions with the first, so 3 is
  // kept. In the fifth case the shared run holds a piece that empties the cache, so no slot joins.
  const Case cases[] = {
      {{{a, b}, {a, c}, {a, b, d}}, {0, 1, 2}, 3}, {{{a, b}, {a, b, d}}, {0, 1}, 8},
      {{{a, b}, {c}, {a, d}}, {0, 2}, 3},          {{{a}, {c}, {d}}, {}, 0},
      {{{empties, a}, {empties, a, c}}, {}, 0},    {{{a, b}}, {}, 0},
  };
  for (const Case& k : cases) {
    // Fresh records share nothing with any item, so each write_context cuts its slot to zero and
    // refills it, whatever the shared model held from earlier cases. Ties send the first of three
    // items to slot 2, the next to 1 and the last to 0.
    SlotContexts contexts(3);
    std::vector<std::size_t> taken, slots;
    for (const auto& item : k.items) {
      auto slot = write_context(item, contexts, m, taken, k.items.size());
      ASSERT_TRUE(slot.has_value());
      slots.push_back(*slot);
    }
    const SharedCache shared = shared_cache_start(contexts, slots);
    std::vector<std::size_t> want;
    // together lists item indexes, which are mapped here to the slots that write_context gave
    // those items.
    for (std::size_t i : k.together) want.push_back(slots[i]);
    EXPECT_EQ(shared.slots, want) << k.positions;
    EXPECT_EQ(shared.positions, k.positions);
    const std::size_t head_dim = m.blocks[0].attn.items[0].head_dim;
    for (std::size_t s : shared.slots) {
      for (std::size_t layer = 0; layer < m.blocks.size(); ++layer) {
        for (std::size_t head = 0; head < 2; ++head) {
          for (std::size_t kind : {0, 1}) {
            auto lead = cache_of(m, layer, shared.slots[0], kind, head);
            auto own = cache_of(m, layer, s, kind, head);
            // Only the first positions * head_dim values must agree; the caches may differ after
            // them.
            ASSERT_GE(own.size(), shared.positions * head_dim);
            ASSERT_TRUE(
                std::equal(own.begin(), own.begin() + shared.positions * head_dim, lead.begin()));
          }
        }
      }
    }
  }
}

TEST_F(SlotContextTest, BrokenCallsAndMalformedPiecesStopTheThread) {
  auto& m = *model_;
  ContextPiece good = numbered_piece(m, 3, 100);
  // Builds a piece with the given dims and token count and a zero-filled tensor of the matching
  // size.
  auto with_dims = [&](std::vector<std::uint64_t> dims, std::size_t tokens,
                       std::size_t kv_index = 0) {
    std::size_t n = 1;
    for (auto d : dims) n *= d;
    return ContextPiece{std::vector<std::uint32_t>(tokens, 1),
                        std::make_shared<KvTensor>(std::vector<f16>(n), dims), kv_index};
  };
  struct Case {
    const char* what;
    std::vector<std::size_t> taken;
    std::size_t n_items;
    std::vector<ContextPiece> item;
    std::string message;
  } cases[] = {
      {"every candidate taken", {0, 1}, 2, {good}, "getting index to write context"},
      {"more items than slots", {0, 1, 2}, 4, {good}, ""},
      {"entry past the tensor",
       {},
       1,
       {with_dims({1, 2, 2, 2, 3, 16}, 3, 1)},
       "assertion failed: kv_index < kv.dims()[0] as usize"},
      {"wrong layer count", {}, 1, {with_dims({1, 3, 2, 2, 3, 16}, 3)}, ""},
      {"fewer positions than tokens", {}, 1, {with_dims({1, 2, 2, 2, 3, 16}, 4)}, "4 3"},
      {"wrong head width", {}, 1, {with_dims({1, 2, 2, 2, 3, 8}, 3)}, ""},
      {"five dimensions", {}, 1, {with_dims({2, 2, 2, 3, 16}, 3)}, ""},
  };
  // "more items than slots": with 0, 1 and 2 taken and n_items of 4, slot 3 is the lowest free one
  // and fails the bounds check against the three records. The malformed pieces reach append_piece
  // after slot 0 has been cut to zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::PanicCatcher panics;
    std::vector<std::size_t> taken = c.taken;
    EXPECT_FALSE(panic_support::run_catching_panics(
        [&] { (void)write_context(c.item, slots_, m, taken, c.n_items); }));
    // Each case must raise exactly one panic; an empty message means only that count is checked.
    ASSERT_EQ(panics.messages().size(), 1u);
    if (!c.message.empty()) {
      EXPECT_EQ(panics.messages()[0], c.message);
    }
  }
}

TEST_F(SlotContextTest, ACutThatFailsLeavesTheRecordsAsTheyWere) {
  auto& m = *model_;
  ContextPiece p1 = numbered_piece(m, 3, 100), p2 = numbered_piece(m, 2, 200);
  prefill(0, {p1});
  // The caches lose positions that the record still claims.
  ASSERT_TRUE(truncate_slot_caches(m, 0, 1).has_value());
  std::vector<std::size_t> taken;
  // Slot 0 is the only candidate and shares p1, so the cut asks for 3 positions while the keys
  // hold 1. The call fails before the record or taken changes.
  auto chosen = write_context(std::vector{p1, p2}, slots_, m, taken, 1);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().kind(), ErrorKind::OutOfRange);
  EXPECT_TRUE(taken.empty());
  ASSERT_EQ(slots_[0].size(), 1u);
  EXPECT_TRUE(same_piece(slots_[0][0], p1));
}

TEST_F(SlotContextTest, TruncationToTheCurrentLengthChangesNothingAndToZeroEmptiesOnlyThatSlot) {
  auto& m = *model_;
  std::vector<ContextPiece> item{numbered_piece(m, 4, 100)};
  prefill(1, item);
  prefill(2, item);
  // Cutting to the 4 positions already held passes the check and leaves the caches as they were.
  ASSERT_TRUE(truncate_slot_caches(m, 1, 4).has_value());
  EXPECT_TRUE(slot_holds(m, 1, item));
  ASSERT_TRUE(truncate_slot_caches(m, 1, 0).has_value());
  EXPECT_TRUE(slot_holds(m, 1, {}));
  EXPECT_TRUE(slot_holds(m, 2, item));
  // Cut back, the capacity stays: the slot takes 220 positions again.
  std::vector<ContextPiece> full{numbered_piece(m, 220, 0)};
  prefill(1, full);
  EXPECT_TRUE(slot_holds(m, 1, full));
}

TEST_F(SlotContextTest, AShortValueCacheFailsWithOutOfRangeAndReportsTheSizes) {
  auto events = testing::fresh_alpha_events();
  auto& m = *model_;
  prefill(0, {numbered_piece(m, 4, 100)});
  // Block 0, head 1: keys of 4 positions, values of 2 (head width 16).
  m.blocks[0].attn.items[0].heads[1].v.truncate(32);
  // A cut to 3 positions asks for 48 values. Head 0 passes; head 1 has 64 key values but only 32
  // value values, so the event carries 48, 64 and 32.
  auto cut = truncate_slot_caches(m, 0, 3);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), ErrorKind::OutOfRange);
  auto event = events.recv_timeout(test_support::kHangGuard);
  ASSERT_TRUE(event && event->has_value());
  EXPECT_EQ(event->value().kind, "OutOfRangeError");
  EXPECT_EQ(event->value().properties.to_json().dump(), R"({"len":48,"k":64,"v":32})");
  error_sender::set_global_config_reader(nullptr);
  // Head 0 of that block was cut before the failing head; head 1 kept its keys.
  EXPECT_EQ(m.blocks[0].attn.items[0].heads[0].k.len(), 48u);
  EXPECT_EQ(m.blocks[0].attn.items[0].heads[1].k.len(), 64u);
}

TEST_F(SlotContextTest, AFailureAtBlockFiveLeavesTheBlocksBeforeItCutAndTheRestUntouched) {
  model_.emplace(build(8));
  auto& m = *model_;
  prefill(2, {numbered_piece(m, 6, 100)});
  // Block 5, head 0 keeps 2 of its 6 positions, so a cut to 3 fails there.
  m.blocks[5].attn.items[2].heads[0].k.truncate(2 * 16);
  EXPECT_FALSE(truncate_slot_caches(m, 2, 3).has_value());
  for (std::size_t b = 0; b < 8; ++b) {
    for (std::size_t h = 0; h < 2; ++h) {
      // Blocks 0 to 4 were cut to 3 positions and the failing head keeps 2. Block 5 head 1 and
      // blocks 6 and 7 were never reached and keep 6.
      std::size_t want = b < 5 ? 3 : (b == 5 && h == 0 ? 2 : 6);
      EXPECT_EQ(m.blocks[b].attn.items[2].heads[h].k.len(), want * 16) << b << " " << h;
    }
  }
}

TEST_F(SlotContextTest, ExportCopiesTheLastPositionsOfEveryHeadAndRefillsAnotherSlot) {
  auto& m = *model_;
  ContextPiece p1 = numbered_piece(m, 3, 100), p2 = numbered_piece(m, 2, 5000);
  prefill(1, {p1, p2});
  // The last 2 positions of slot 1 are p2's, which come after p1's 3.
  auto exported = export_new_positions(m, 1, 2);
  EXPECT_EQ(exported->dims(), (std::vector<std::uint64_t>{1, 2, 2, 2, 2, 16}));
  ContextPiece back{p2.tokens, exported, 0};
  // The export holds p2's keys and values: written into slot 2 they give the
  // same caches as p2 itself.
  prefill(2, {back});
  EXPECT_TRUE(slot_holds(m, 2, std::vector{p2}));
}

TEST_F(SlotContextTest, ExportAfterDroppedPositionsGivesTheLastCachedOnes) {
  auto& m = *model_;
  ContextPiece full = numbered_piece(m, 220, 0), extra = numbered_piece(m, 1, 60000);
  prefill(0, {full, extra});  // the extra position is dropped at capacity
  EXPECT_TRUE(slot_holds(m, 0, std::vector{full}));
  auto exported = export_new_positions(m, 0, 1);
  // Entry 0, layer 1, keys, head 1. Its 16 values must match the last position left in that head's
  // key cache, which is the last position of full, not extra.
  const std::array<std::size_t, 4> at{0, 1, 0, 1};
  auto [lo, hi] = tensor_slice_range(*exported, at);
  auto keys = cache_of(m, 1, 0, 0, 1);
  EXPECT_EQ(std::vector<f16>(exported->data().begin() + lo, exported->data().begin() + hi),
            std::vector<f16>(keys.end() - 16, keys.end()));
}

}  // namespace
}  // namespace cpu_model

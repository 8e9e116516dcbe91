/*
 * Tests of AlignedVec: where its data lands, the length and capacity each constructor sets, the
 * fixed capacity and the panics at its limits, truncation, cloning past the length, splitting into
 * rows, blocks at and around the mapped size, the size bound, and sharing across threads. A
 * panicking case runs on a thread of its own through panic_message, so the panic ends that thread,
 * not the test, and its message can be compared.
 */
#include "dive/aligned/aligned_vec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "base/panic/panic.h"
#include "base/test_support/panic_catcher.h"

namespace aligned {
namespace {

using ::testing::ElementsAre;

// Runs body on its own thread and returns the panic message, or "" when it did not panic.
std::string panic_message(std::function<void()> body) {
  // The catcher exists before the thread starts, and join waits for the thread, so any panic
  // message is recorded before it is read.
  test_support::PanicCatcher catcher;
  panic_support::start_named_thread("test", std::move(body)).join();
  auto messages = catcher.messages();
  return messages.empty() ? "" : messages.front();
}

bool aligned128(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % 128 == 0;
}

// Zero elements still get a block of 128 bytes, so the data pointer is non-null and aligned.
TEST(AlignedVec, EmptyBufferStillOwnsAnAlignedBlock) {
  auto a = AlignedVec<f16>::zeroed(0);
  EXPECT_TRUE(aligned128(a.data()));
  EXPECT_TRUE(a.as_slice().empty());
  auto b = AlignedVec<float>::from_vec({});
  EXPECT_TRUE(aligned128(b.data()));
  EXPECT_EQ(b.cap(), 0u);
}

TEST(AlignedVec, DataAddressLiesInsideTheBlockOnA128ByteBoundary) {
  // For every 16-byte-aligned block address the data is 16 to 128 bytes in,
  // so the 8-byte slot below it is inside the block.
  for (std::uintptr_t raw = 0x10000; raw < 0x10000 + 1024; raw += 16) {
    auto data = detail::data_address(raw);
    EXPECT_EQ(data % 128, 0u);
    EXPECT_GE(data - raw, 16u);
    EXPECT_LE(data - raw, 128u);
  }
  // Small sizes from 0 to 63 bytes take heap blocks of varying addresses, each of which must still
  // give aligned data.
  for (int n = 0; n < 64; ++n) {
    auto v = AlignedVec<std::uint8_t>::zeroed(n);
    EXPECT_TRUE(aligned128(v.data()));
  }
}

TEST(AlignedVec, ConstructorsSetLengthCapacityAndContents) {
  auto z = AlignedVec<std::uint8_t>::zeroed(300);
  EXPECT_EQ(z.len(), 300u);
  EXPECT_EQ(z.cap(), 300u);
  EXPECT_EQ(std::count(z.as_slice().begin(), z.as_slice().end(), 0), 300);

  std::vector<float> src{1.5f, -2.f, 3.25f};
  auto f = AlignedVec<float>::from_vec(std::move(src));
  EXPECT_THAT(f.as_slice(), ElementsAre(1.5f, -2.f, 3.25f));
  // from_vec swaps the source with an empty vector, so it is left empty.
  EXPECT_TRUE(src.empty());
}

TEST(AlignedVec, WithCapacityAcceptsExactlyItsCapacity) {
  auto v = AlignedVec<f16>::with_capacity(10);
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(v.cap(), 10u);
  std::vector<f16> six{1, 2, 3, 4, 5, 6}, four{7, 8, 9, 10};
  v.extend_from_slice(six);
  v.extend_from_slice(four);
  EXPECT_THAT(v.as_slice(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));

  f16 one = 11;
  // With 10 of 10 in use, one more element is refused, and the length stays.
  EXPECT_EQ(panic_message([&] { v.extend_from_slice({&one, 1}); }), "no room to extend");
  EXPECT_EQ(v.len(), 10u);
}

TEST(AlignedVec, OverflowingAppendChangesNothing) {
  auto v = AlignedVec<f16>::with_capacity(4);
  std::vector<f16> three{1, 2, 3};
  v.extend_from_slice(three);
  // Three more elements need 3, but only 4 - 3 = 1 is free, so nothing is copied.
  EXPECT_EQ(panic_message([&] { v.extend_from_slice(three); }), "no room to extend");
  EXPECT_THAT(v.as_slice(), ElementsAre(1, 2, 3));
  // Element past the length keeps its zero from the constructor.
  EXPECT_EQ(v.data()[3], 0);
}

TEST(AlignedVec, TruncateShortensAndKeepsTheCapacity) {
  auto v = AlignedVec<f16>::with_capacity(6);
  std::vector<f16> four{1, 2, 3, 4};
  v.extend_from_slice(four);
  // A count above the length keeps all 4.
  v.truncate(9);
  EXPECT_EQ(v.len(), 4u);
  v.truncate(1);
  EXPECT_THAT(v.as_slice(), ElementsAre(1));
  EXPECT_EQ(v.cap(), 6u);
  // 1 + 4 = 5 elements fit the kept capacity of 6 without a new block.
  v.extend_from_slice(four);
  EXPECT_THAT(v.as_slice(), ElementsAre(1, 1, 2, 3, 4));
}

TEST(AlignedVec, CloneCopiesElementsPastTheLength) {
  auto v = AlignedVec<f16>::with_capacity(5);
  std::vector<f16> four{9, 8, 7, 6};
  v.extend_from_slice(four);
  auto u = AlignedVec<f16>::with_capacity(5);
  u.extend_from_slice(four);
  u.as_mut_slice()[0] = 1;
  auto c = v.clone();
  EXPECT_EQ(c.len(), 4u);
  EXPECT_EQ(c.cap(), 5u);
  EXPECT_NE(c.data(), v.data());
  EXPECT_TRUE(aligned128(c.data()));
  // The fifth element lies past the length; clone copies the whole capacity, and with_capacity
  // zero-filled it.
  EXPECT_THAT(std::span<const f16>(c.data(), 5), ElementsAre(9, 8, 7, 6, 0));
}

TEST(AlignedVec, SplitRowsGivesOneBufferPerRowAndAShorterLastOne) {
  // 30 rows of 8 values 0..239, so row r starts with r * 8.
  std::vector<f16> table(30 * 8);
  std::iota(table.begin(), table.end(), 0);
  auto rows = AlignedVec<f16>::split_rows(table, 8);
  ASSERT_EQ(rows.size(), 30u);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].len(), 8u);
    EXPECT_EQ(rows[r].cap(), 8u);
    EXPECT_EQ(rows[r].as_slice()[0], r * 8);
    EXPECT_TRUE(aligned128(rows[r].data()));
  }
  std::vector<f16> odd{1, 2, 3, 4, 5, 6, 7};
  // 7 values in rows of 3 give 3, 3 and 1.
  auto parts = AlignedVec<f16>::split_rows(odd, 3);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_THAT(parts[2].as_slice(), ElementsAre(7));
  EXPECT_EQ(panic_message([&] { AlignedVec<f16>::split_rows(odd, 0); }),
            "chunk size must be non-zero");
}

TEST(AlignedVec, LargeBuffersBehaveLikeSmallOnes) {
  // Past the mapped-block size, exactly at it, and one element short of it.
  for (std::uint64_t n :
       {std::uint64_t{3} << 20, std::uint64_t{(1 << 19) - 64}, std::uint64_t{(1 << 19) - 65}}) {
    // (2^19 - 64) f16 are 2^20 - 128 bytes, which with the 128 bytes of alignment make exactly
    // 2^20; one element fewer is 2 bytes short.
    auto z = AlignedVec<f16>::zeroed(n);
    EXPECT_TRUE(aligned128(z.data()));
    EXPECT_EQ(std::count(z.as_slice().begin(), z.as_slice().end(), 0), static_cast<long>(n));
    // Writing the last element checks that the end of the block is writable.
    z.as_mut_slice().back() = 5;

    std::vector<f16> values(n);
    std::iota(values.begin(), values.end(), 1);
    auto s = AlignedVec<f16>::from_slice(values);
    auto c = s.clone();
    EXPECT_TRUE(aligned128(c.data()));
    EXPECT_TRUE(std::equal(c.as_slice().begin(), c.as_slice().end(), values.begin()));
    auto moved = std::move(s);
    EXPECT_EQ(moved.len(), n);
  }
}

TEST(AlignedVec, SizeAboveTheBoundStopsWithALayoutErrorBeforeAnyRequest) {
  // checked_bytes divides the bound by the element size, so n * size is never formed and cannot
  // wrap, even for ~0.
  EXPECT_THAT(panic_message([] { AlignedVec<float>::zeroed(kMaxBytes / 4 + 1); }),
              ::testing::HasSubstr("LayoutError"));
  EXPECT_THAT(panic_message([] { AlignedVec<std::uint8_t>::zeroed(~std::uint64_t{0}); }),
              ::testing::HasSubstr("LayoutError"));
}

TEST(AlignedVec, SharedBuffersAreReadConcurrentlyAndFreedByTheLastHolder) {
  std::vector<f16> values(1000, 7);
  Shared<f16> shared = share(AlignedVec<f16>::from_vec(std::move(values)));
  std::weak_ptr<const AlignedVec<f16>> watch = shared;
  std::vector<std::thread> readers;
  std::atomic<long> total{0};
  for (int i = 0; i < 4; ++i) {
    // Each reader holds its own copy, so the buffer outlives the main thread's reset.
    readers.emplace_back([copy = shared, &total] {
      long sum = 0;
      for (f16 v : copy->as_slice()) sum += v;
      total += sum;
    });
  }
  shared.reset();
  for (auto& t : readers) t.join();
  // Four readers each sum 1000 sevens: 4 * 7000.
  EXPECT_EQ(total, 4 * 7000);
  // After the joins no holder remains, so the last reader's copy freed the buffer.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace aligned

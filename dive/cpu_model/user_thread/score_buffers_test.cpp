#include "dive/cpu_model/user_thread/score_buffers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/pool/pool.h"
#include "base/test_support/hang_guard.h"

namespace cpu_model::user_thread {
namespace {

TEST(ScoreBuffers, AListLetGoIsHandedOutAgainAndAFreshOneIsZero) {
  constexpr std::size_t kSize = 12345;  // a size no other test uses
  std::vector<float> fresh = take_score_list(kSize);
  ASSERT_EQ(fresh.size(), kSize);
  for (float v : fresh) ASSERT_EQ(v, 0.0f);
  fresh[7] = 3.5f;
  const float* storage = fresh.data();
  Logits shared = share_score_list(std::move(fresh));
  EXPECT_EQ(shared->size(), kSize);
  EXPECT_EQ((*shared)[7], 3.5f);
  Logits copy = shared;
  shared.reset();
  // Still held: nothing to hand out yet.
  EXPECT_NE(take_score_list(kSize).data(), storage);
  // Let go from another thread, as the user thread does.
  std::thread([c = std::move(copy)]() mutable { c.reset(); }).join();
  std::vector<float> again = take_score_list(kSize);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), kSize);
  // Lists of another size are not handed out for this one.
  EXPECT_NE(take_score_list(kSize + 1).data(), storage);
}

TEST(ScoreBuffers, PreparedListsAreReadyForTheNextCall) {
  if (pool::thread_count() < 2) GTEST_SKIP() << "no pool thread to spare";
  constexpr std::size_t kSize = 23456;  // a size no other test uses
  drop_kept_score_lists();              // other tests' lists may fill the store
  const std::size_t before = kept_score_lists(kSize);
  prepare_score_lists(kSize, 3);
  // Asking again while they are being made adds none.
  prepare_score_lists(kSize, 3);
  const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (kept_score_lists(kSize) < before + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(kept_score_lists(kSize), before + 3);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> list = take_score_list(kSize);
    ASSERT_EQ(list.size(), kSize);
    for (float v : list) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(kept_score_lists(kSize), before);
}

}  // namespace
}  // namespace cpu_model::user_thread

/*
 * Tests the pool through parallel_for, run_aside and ThreadLimit. The checks cover that every
 * index is covered once in grain-sized pieces and that a piece blocked on a lock does not stall
 * the others. They also cover that an exception reaches the caller and stops unstarted pieces, and
 * that calls nest and run from several threads at once. Finally, a limit of one keeps all work on
 * the caller and makes run_aside refuse. Tests needing a second thread skip when thread_count is
 * one. Waits are bounded by kHangGuard, so a hang fails the test instead of blocking it.
 */
#include "base/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/test_support/hang_guard.h"

namespace pool {
namespace {

// Each index handled once, by a piece of `grain` consecutive indices.
TEST(Pool, CoversEveryIndexOnceInPiecesOfTheGrain) {
  struct Case {
    std::size_t n, grain;
  };
  // Cases include zero indices (the body is never called) and a grain above n: {5, 10} gives one
  // piece [0, 5). Uneven splits are covered too: {100, 7} gives 15 pieces ending with [98, 100),
  // and {1000, 3} gives 334 ending with [999, 1000).
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{7, 1}, Case{100, 1}, Case{100, 7}, Case{5, 10},
                 Case{1000, 3}}) {
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<bool> bad_piece{false};
    parallel_for(c.n, c.grain, [&](std::size_t begin, std::size_t end) {
      // A piece is bad when it starts off a multiple of the grain, is empty, is longer than the
      // grain, or is shorter than the grain without ending at n.
      if (begin % c.grain != 0 || end <= begin || end - begin > c.grain ||
          (end - begin < c.grain && end != c.n)) {
        bad_piece = true;
      }
      for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    EXPECT_FALSE(bad_piece) << c.n << " " << c.grain;
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << c.n << " " << i;
  }
}

// A thread held up inside a piece holds back no other piece: the rest are
// taken by the threads that are free. With one thread there is nobody else,
// so the test needs two.
TEST(Pool, AThreadStuckInAPieceHoldsBackNothingElse) {
  if (thread_count() < 2) GTEST_SKIP() << "one thread";
  constexpr std::size_t kPieces = 64;
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t others_done = 0;
  bool others_finished_while_held = false;
  parallel_for(kPieces, 1, [&](std::size_t begin, std::size_t) {
    std::unique_lock lock(mutex);
    // Piece 0 waits until the 63 other pieces have counted themselves. wait_for releases the mutex
    // while waiting, so those pieces can take it. If the stuck thread held them back, the wait
    // would time out and the flag stay false.
    if (begin == 0) {
      others_finished_while_held =
          cv.wait_for(lock, test_support::kHangGuard, [&] { return others_done == kPieces - 1; });
    } else {
      ++others_done;
      cv.notify_all();
    }
  });
  EXPECT_TRUE(others_finished_while_held);
}

TEST(Pool, AFailingPieceReachesTheCallerAndStopsThePiecesNotBegun) {
  // Each piece sleeps 20 µs, so many of the 10000 are still unclaimed when piece 0 throws; ran
  // staying below kPieces shows some were skipped.
  constexpr std::size_t kPieces = 10000;
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(parallel_for(kPieces, 1,
                            [&](std::size_t begin, std::size_t) {
                              ran.fetch_add(1);
                              if (begin == 0) throw std::runtime_error("piece failed");
                              std::this_thread::sleep_for(std::chrono::microseconds(20));
                            }),
               std::runtime_error);
  EXPECT_LT(ran.load(), kPieces);
  // The pool goes on working afterwards.
  std::atomic<std::size_t> after{0};
  // A fresh call after the failure must still cover all 100 indices.
  parallel_for(100, 1, [&](std::size_t b, std::size_t e) { after.fetch_add(e - b); });
  EXPECT_EQ(after.load(), 100u);
}

TEST(Pool, CallsNestAndRunFromSeveralThreadsAtOnce) {
  constexpr std::size_t kOuter = 16, kInner = 50, kCallers = 4;
  std::vector<std::thread> callers;
  std::vector<std::atomic<std::size_t>> sums(kCallers);
  for (std::size_t c = 0; c < kCallers; ++c) {
    // Each of the four callers runs 20 rounds of 16 outer pieces. Each outer piece makes a nested
    // 50-piece call from inside a piece, so every caller's sum must reach 20 × 16 × 50 = 16000.
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        parallel_for(kOuter, 1, [&](std::size_t ob, std::size_t oe) {
          for (std::size_t o = ob; o < oe; ++o) {
            parallel_for(kInner, 1,
                         [&](std::size_t ib, std::size_t ie) { sums[c].fetch_add(ie - ib); });
          }
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t c = 0; c < kCallers; ++c) EXPECT_EQ(sums[c].load(), 20 * kOuter * kInner);
}

TEST(Pool, ALimitOfOneThreadRunsEverythingOnTheCaller) {
  // The limit holds until the end of the test's scope.
  ThreadLimit limit(1);
  EXPECT_EQ(thread_count(), 1u);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  // With the limit at one, any piece on another thread sets the flag.
  parallel_for(200, 1, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  EXPECT_FALSE(elsewhere);
}

TEST(Pool, WorkHandedAsideRunsOnAnotherThreadWhileTheCallerGoesOn) {
  if (thread_count() < 2) GTEST_SKIP() << "one thread";
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, ran = false;
  std::thread::id where;
  ASSERT_TRUE(run_aside([&] {
    std::unique_lock lock(mutex);
    // Held until the caller has gone on: run_aside did not wait for it.
    cv.wait(lock, [&] { return release; });
    where = std::this_thread::get_id();
    ran = true;
    cv.notify_all();
  }));
  // The caller takes the lock only after run_aside has returned, and the task cannot finish before
  // release is set, so the task ran while the caller went on.
  std::unique_lock lock(mutex);
  release = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, test_support::kHangGuard, [&] { return ran; }));
  // The task must have run on a pool thread, not on the caller.
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(Pool, NothingIsHandedAsideWithOneThread) {
  ThreadLimit limit(1);
  bool ran = false;
  // run_aside must refuse and drop the task rather than run it on the caller.
  EXPECT_FALSE(run_aside([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pool

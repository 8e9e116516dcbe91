/*
 * Tests the log ring's count limit and byte limit, logging while the ring lock is held, per-thread
 * order under concurrent loggers, the logger adapter, and the process-wide slot. The count and
 * byte limits are the defaults that create_log_buffer gives, 2000 lines and 8 MiB.
 */
#include "shared/log_buffer/log_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/test_support/hang_guard.h"
#include "shared/log_buffer/shared_log_buffer.h"

namespace log_buffer {
namespace {

// Expected lines for the half-open range [from, to), in the same "line N" form the tests log;
// numbered(500, 2500) gives 2000 lines.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(LogBuffer, KeepsTheLast2000LinesOldestFirst) {
  auto buffer = create_log_buffer();
  EXPECT_TRUE(buffer->get_log_lines().empty());
  for (int i = 0; i < 2500; ++i) buffer->log_to_buffer("line " + std::to_string(i));
  auto lines = buffer->get_log_lines();
  EXPECT_EQ(lines, numbered(500, 2500));
  // A second read returns the same lines, so reading copies the ring and does not drain it.
  EXPECT_EQ(buffer->get_log_lines(), lines);
  buffer->log_to_buffer("line 2500");
  EXPECT_EQ(buffer->get_log_lines(), numbered(501, 2501));
}

TEST(LogBuffer, LongLinesAreKeptUpTo8MiBNewestFirst) {
  auto buffer = create_log_buffer();
  const std::string long_text(100'000, 'x');
  for (int i = 0; i < 200; ++i) buffer->log_to_buffer(std::to_string(i) + " " + long_text);
  auto lines = buffer->get_log_lines();
  size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  EXPECT_LE(bytes, kLogBufferByteLimit);
  // The lower bound means the ring drops no more lines than it must: one more line of at most
  // 100,004 bytes would pass the limit.
  EXPECT_GT(bytes, kLogBufferByteLimit - 100'010);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "199 " + long_text);
  EXPECT_EQ(lines.front(), std::to_string(200 - lines.size()) + " " + long_text);
  // Short lines after them push the long ones out by count as before.
  for (int i = 0; i < 2500; ++i) buffer->log_to_buffer("line " + std::to_string(i));
  EXPECT_EQ(buffer->get_log_lines(), numbered(500, 2500));
}

// The ring lock is held while another thread logs. The lines must wait in the queue, and the next
// get_log_lines must collect them.
TEST(LogBuffer, ALineLoggedWhileTheRingIsHeldWaitsForTheNextCollection) {
  auto buffer = create_log_buffer();
  buffer->log_to_buffer("before");
  {
    auto held = buffer->lock_ring_for_tests();
    // Loggers do not wait for the holder.
    auto logged = std::async(std::launch::async, [&] {
      for (int i = 0; i < 2500; ++i) buffer->log_to_buffer("line " + std::to_string(i));
    });
    // The logging thread finishing within the hang guard shows that log_to_buffer does not block
    // on ring_mutex_.
    ASSERT_EQ(logged.wait_for(test_support::kHangGuard), std::future_status::ready);
  }
  // Collection moves "before" and the 2500 queued lines into the ring, and the count limit then
  // leaves only the last 2000.
  auto lines = buffer->get_log_lines();
  EXPECT_EQ(lines, numbered(500, 2500));
}

// 4 threads of 400 lines give 1600 lines, under the 2000 limit, so none may be dropped. Each
// thread also reads, so readers compete with loggers for the ring lock.
TEST(LogBuffer, ConcurrentLoggersLoseNothingBelowTheLimit) {
  auto buffer = create_log_buffer();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i)
        buffer->log_to_buffer(std::to_string(t) + ":" + std::to_string(i));
      buffer->get_log_lines();
    });
  }
  for (auto& t : threads) t.join();
  auto lines = buffer->get_log_lines();
  ASSERT_EQ(lines.size(), 1600u);
  // Each thread's lines keep their order.
  std::vector<int> next(4, 0);
  for (const auto& line : lines) {
    // The thread index is one digit, since t < 4, and substr(2) skips the "t:" prefix.
    int t = line[0] - '0';
    EXPECT_EQ(line.substr(2), std::to_string(next[t]++));
  }
}

TEST(LogBuffer, OutputTakesTheFinishedLineOfEveryRecord) {
  auto buffer = create_log_buffer();
  LogBufferOutput output(buffer);
  EXPECT_TRUE(output.enabled(logging::Level::Trace, "any"));
  output.log(logging::Record{logging::Level::Info, "t", "t", "f", 1, "[time exe INFO] hello"});
  output.flush();
  EXPECT_THAT(buffer->get_log_lines(), ::testing::ElementsAre("[time exe INFO] hello"));
}

TEST(SharedLogBuffer, StartsEmptyAndHandsOutTheBufferSetLast) {
  auto initial = shared_log_buffer::get_shared_log_buffer();
  ASSERT_NE(initial, nullptr);
  EXPECT_TRUE(initial->get_log_lines().empty());
  auto mine = create_log_buffer();
  mine->log_to_buffer("x");
  shared_log_buffer::set_shared_log_buffer(mine);
  EXPECT_EQ(shared_log_buffer::get_shared_log_buffer(), mine);
  EXPECT_THAT(shared_log_buffer::get_shared_log_buffer()->get_log_lines(),
              ::testing::ElementsAre("x"));
}

}  // namespace
}  // namespace log_buffer

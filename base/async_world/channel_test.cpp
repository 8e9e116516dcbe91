/*
 * Tests channel.h from the outside: per-producer ordering on an unbounded channel, delivery of
 * items queued before the last sender left, the Empty, Timeout and Disconnected reports, values
 * handed back by failed sends, bounded and rendezvous waiting, keep-newest mode, and Select. Where
 * one thread must already be waiting before another acts, a latch or a short sleep orders them.
 */
#include "base/async_world/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace async_world {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersKeepTheirOwnOrderAndTheEndIsSeen) {
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of tx, adding a sender, so the channel reports
    // Disconnected only after every thread's copy and the original are destroyed.
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  }
  { auto gone = std::move(tx); }
  // next[t] is the index expected next from producer t: only each producer's own order is checked,
  // since the threads interleave freely.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto item = rx.recv();
    ASSERT_TRUE(item);
    auto [t, i] = *item;
    EXPECT_EQ(i, next[t]);
    next[t] = i + 1;
  }
  for (auto& t : threads) t.join();
  // Once every item is taken, recv waits until each thread's copy of tx is gone and then reports
  // Disconnected; try_recv gives the same answer without waiting.
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, ItemsQueuedBeforeTheLastSenderLeftAreStillDelivered) {
  auto [tx, rx] = unbounded_channel<int>();
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, EmptyAndTimeout) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Timeout);
  tx.send(4);
  EXPECT_EQ(*rx.recv_timeout(10ms), 4);
}

TEST(Channel, ASendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  auto sent = tx.send(std::make_unique<int>(9));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SendError<std::unique_ptr<int>>::Kind::Disconnected);
  EXPECT_EQ(*sent.error().value, 9);
}

TEST(Channel, UnreadItemsAreReleasedOutsideTheLockWhenTheReceiverGoes) {
  // The unread item holds a sender of its own channel; releasing it under the
  // channel's lock would wait on that lock forever.
  using Item = std::shared_ptr<void>;
  auto [tx, rx] = unbounded_channel<Item>();
  auto holder = std::make_shared<Sender<Item>>(tx);
  std::weak_ptr<void> seen = holder;
  // The only strong reference to holder moves into the queue; dropping rx releases it, and
  // destroying that Sender calls drop_sender, which takes the channel's lock.
  ASSERT_TRUE(tx.send(std::move(holder)));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(seen.expired());
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendError<int>::Kind::Full);
  EXPECT_EQ(full.error().value, 3);
  // Two items fill capacity 2, so after a 10 ms wait send_timeout fails with Timeout.
  EXPECT_EQ(tx.send_timeout(3, 10ms).error().kind, SendError<int>::Kind::Timeout);

  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx] {
    ASSERT_TRUE(tx.send(3));
    sent = true;
  });
  // Taking 1 frees a slot, which lets the producer's blocked send of 3 return; that is why the
  // join comes after this recv.
  EXPECT_EQ(*rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*rx.recv(), 3);
}

TEST(Channel, BoundedSendWaitingForRoomFailsWhenTheReceiverLeaves) {
  auto [tx, rx] = bounded_channel<int>(1);
  tx.send(1);
  std::latch waiting(1);
  std::thread producer([&, tx = tx] {
    waiting.count_down();
    // The one slot holds 1, so this send waits for room; dropping rx counts as room, and the send
    // then fails Disconnected with 2 handed back. If rx is already gone when the send starts, the
    // result is the same.
    auto r = tx.send(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendError<int>::Kind::Disconnected);
    EXPECT_EQ(r.error().value, 2);
  });
  waiting.wait();
  { auto gone = std::move(rx); }
  producer.join();
}

TEST(Rendezvous, SendReturnsOnlyOnceTheReceiverTookTheValue) {
  auto [tx, rx] = bounded_channel<std::string>(0);
  std::atomic<bool> returned{false};
  std::thread producer([&, tx = tx] {
    ASSERT_TRUE(tx.send("started"));
    returned = true;
  });
  // Nothing takes the value yet, so the producer stays in send.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  // Taking the value raises the channel's taken count to the producer's ticket, which is what
  // releases its send.
  EXPECT_EQ(*rx.recv(), "started");
  producer.join();
  EXPECT_TRUE(returned);
}

TEST(Rendezvous, FailsAtOnceWithoutAReceiverAndWhenItLeavesMeanwhile) {
  {
    auto [tx, rx] = bounded_channel<int>(0);
    { auto gone = std::move(rx); }
    auto r = tx.send(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendError<int>::Kind::Disconnected);
  }
  {
    // The waiting side gives up after its time limit, as a caller with a
    // deadline does; the sender then finds the channel closed.
    auto [tx, rx] = bounded_channel<int>(0);
    // The receiver moves into the thread's lambda and is destroyed when the thread ends, so after
    // join it is gone and the send fails at once.
    std::thread caller(
        [rx = std::move(rx)] { EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Timeout); });
    caller.join();
    auto r = tx.send(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendError<int>::Kind::Disconnected);
    EXPECT_EQ(r.error().value, 2);
  }
  {
    auto [tx, rx] = bounded_channel<int>(0);
    std::thread producer([tx = tx] {
      auto r = tx.send(3);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, SendError<int>::Kind::Disconnected);
      EXPECT_EQ(r.error().value, 3);
    });
    std::this_thread::sleep_for(10ms);  // let the producer start waiting
    { auto gone = std::move(rx); }
    producer.join();
  }
}

TEST(Rendezvous, TrySendNeedsAWaitingReceiverAndSendTimeoutTakesTheValueBack) {
  auto [tx, rx] = bounded_channel<int>(0);
  // A rendezvous try_send succeeds only while a receiver is waiting in recv; none is, so it fails
  // with Full.
  EXPECT_EQ(tx.try_send(1).error().kind, SendError<int>::Kind::Full);
  // The value sits in the hand-over slot for 10 ms with nobody taking it, then the sender pops it
  // back, so the queue is left empty.
  auto r = tx.send_timeout(2, 10ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError<int>::Kind::Timeout);
  EXPECT_EQ(r.error().value, 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // nothing was left behind
}

TEST(Select, ReportsTheReceiverThatHasSomething) {
  auto [int_tx, int_rx] = unbounded_channel<int>();
  auto [text_tx, text_rx] = unbounded_channel<std::string>();
  Select select;
  auto ints = select.add(int_rx);
  auto texts = select.add(text_rx);
  EXPECT_FALSE(select.try_ready());
  EXPECT_FALSE(select.ready_timeout(10ms));

  std::thread producer([tx = text_tx] {
    std::this_thread::sleep_for(5ms);
    tx.send("hello");
  });
  // Select only reports readiness; the string stays queued until try_recv on that receiver takes
  // it.
  EXPECT_EQ(select.ready(), texts);
  EXPECT_EQ(*text_rx.try_recv(), "hello");
  producer.join();

  int_tx.send(1);
  EXPECT_EQ(select.ready(), ints);
  EXPECT_EQ(*int_rx.try_recv(), 1);

  // A channel whose senders are all gone is ready: its receive says so at once.
  { auto gone = std::move(text_tx); }
  EXPECT_EQ(select.ready_timeout(1s), std::optional<std::size_t>(texts));
  EXPECT_EQ(text_rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, KeepNewestHoldsOnlyTheLatestItemUntilTurnedOff) {
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.send(1));
  // Each later send first swaps out whatever is queued, so the sends of 2 to 5 leave only 5.
  rx.keep_newest(true);
  EXPECT_EQ(rx.size(), 1u);  // turning it on drops nothing
  for (int i = 2; i <= 5; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), 1u);
  rx.keep_newest(false);
  ASSERT_TRUE(tx.send(6));
  EXPECT_EQ(rx.recv().value(), 5);
  EXPECT_EQ(rx.recv().value(), 6);
}

TEST(Channel, KeepNewestIsIgnoredByABoundedChannel) {
  auto [tx, rx] = bounded_channel<int>(2);
  // The flag is set only for a channel without a capacity, so both items stay queued.
  rx.keep_newest(true);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.size(), 2u);
}

TEST(Channel, ASenderSeesTheReceiverGo) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_FALSE(tx.closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.closed());
}

}  // namespace
}  // namespace async_world

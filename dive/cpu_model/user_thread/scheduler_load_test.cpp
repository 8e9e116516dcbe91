// The scheduler under load from several producers, and the guarantee that a
// producer learns of every request that ends without an answer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <thread>
#include <unordered_map>

#include "base/test_support/hang_guard.h"
#include "dive/cpu_model/user_thread/query_scheduler.h"
#include "dive/cpu_model/user_thread/testing/test_support.h"

namespace cpu_model::user_thread {
namespace {

using namespace std::chrono_literals;

// Every request's end, by id: answered or dropped, each at most once.
class Ledger {
 public:
  std::uint64_t open() {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_++;
    ends_[id] = End::Open;
    return id;
  }
  void answered(std::uint64_t id) { close(id, End::Answered); }
  void dropped(std::uint64_t id) { close(id, End::Dropped); }

  std::size_t sent() {
    std::lock_guard lock(mutex_);
    return ends_.size();
  }

  struct Totals {
    std::size_t sent = 0, answered = 0, dropped = 0, open = 0, twice = 0;
  };
  Totals totals() {
    std::lock_guard lock(mutex_);
    Totals t;
    t.sent = ends_.size();
    t.twice = twice_;
    for (const auto& [id, end] : ends_) {
      if (end == End::Answered) ++t.answered;
      if (end == End::Dropped) ++t.dropped;
      if (end == End::Open) ++t.open;
    }
    return t;
  }

 private:
  enum class End { Open, Answered, Dropped };
  void close(std::uint64_t id, End end) {
    std::lock_guard lock(mutex_);
    auto& slot = ends_.at(id);
    if (slot != End::Open) ++twice_;
    slot = end;
  }
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, End> ends_;
  std::size_t twice_ = 0;
};

CpuWorkItem item(std::size_t tokens) {
  CpuWorkItem i;
  i.tokens.assign(tokens, 7);
  return i;
}

// A request whose end is written to the ledger and which frees one place of
// its producer's window, however it ends.
CpuRequest tracked_request(Ledger& ledger, std::counting_semaphore<>& window,
                           std::vector<CpuWorkItem> inputs, std::uint64_t depth,
                           StillWanted wanted) {
  std::uint64_t id = ledger.open();
  CpuRequest r;
  std::size_t n = inputs.size();
  r.inputs = std::move(inputs);
  r.created = std::chrono::steady_clock::now();
  r.depth = depth;
  r.still_wanted = std::move(wanted);
  r.on_done = OnDone(
      [&ledger, &window, id, n](WorkOutputs outputs) {
        EXPECT_EQ(outputs.size(), n);
        bool any = false;
        for (const auto& o : outputs) any = any || o.has_value();
        EXPECT_TRUE(any);
        ledger.answered(id);
        window.release();
      },
      [&ledger, &window, id] {
        ledger.dropped(id);
        window.release();
      });
  return r;
}

TEST(SchedulerUnderLoad, ProducersAtFullSpeedGetEveryRequestEndedOnceAndTheGaugeReturnsToZero) {
  auto [tx, rx] = cpu_channel();
  auto gauge = std::make_shared<metrics::IntGauge>(kQueueGaugeName, kQueueGaugeHelp);
  std::atomic<std::size_t> calls{0};
  std::atomic<std::size_t> bad_batches{0};
  QueryScheduler scheduler(
      std::move(rx),
      [&](std::vector<const CpuWorkItem*> items) -> CpuCallResult {
        std::size_t n = calls.fetch_add(1) + 1;
        bool several = items.size() > 1;
        bool ok = !items.empty() && items.size() <= 3;
        for (const auto* i : items) ok = ok && (!several || i->tokens.size() == 1);
        if (!ok) ++bad_batches;
        if (n % 11 == 0) return std::unexpected(Error(ErrorKind::OutOfRange));
        std::vector<CpuWorkOutput> out(items.size());
        for (auto& o : out) o.logits = std::make_shared<const std::vector<float>>(1, 0.0f);
        return out;
      },
      gauge, 3);

  std::promise<void> scheduler_done;
  std::thread cpu([&] {
    while (scheduler.run_cycle()) {
    }
    scheduler_done.set_value();
  });

  Ledger ledger;
  std::atomic<bool> stop{false};
  constexpr int kProducers = 5;
  std::vector<std::unique_ptr<std::counting_semaphore<>>> windows;
  for (int p = 0; p < kProducers; ++p) {
    windows.push_back(std::make_unique<std::counting_semaphore<>>(p < 2 ? 3 : 1));
  }

  std::vector<std::thread> producers;
  // Two searches: up to three beams per step, each step giving up the ones before.
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p, sender = tx] {
      QueryEpoch epoch;
      std::mt19937 rng(static_cast<unsigned>(p));
      for (std::uint64_t step = 0; !stop; ++step) {
        if (!windows[p]->try_acquire_for(50ms)) continue;
        std::vector<CpuWorkItem> beams;
        for (std::size_t b = 0; b < 1 + rng() % 3; ++b) beams.push_back(item(1));
        ASSERT_TRUE(sender
                        .send(tracked_request(ledger, *windows[p], std::move(beams), step % 6,
                                              epoch.advance()))
                        .has_value());
      }
    });
  }
  // A context evaluator: one chunk of up to 16 tokens at a time, always wanted.
  producers.emplace_back([&, sender = tx] {
    std::mt19937 rng(7);
    while (!stop) {
      if (!windows[2]->try_acquire_for(50ms)) continue;
      std::vector<CpuWorkItem> chunk{item(1 + rng() % 16)};
      ASSERT_TRUE(
          sender
              .send(tracked_request(ledger, *windows[2], std::move(chunk), 0, [] { return true; }))
              .has_value());
    }
  });
  // Two producers whose requests are given up at random.
  for (int p = 3; p < kProducers; ++p) {
    producers.emplace_back([&, p, sender = tx] {
      std::mt19937 rng(static_cast<unsigned>(p));
      while (!stop) {
        if (!windows[p]->try_acquire_for(50ms)) continue;
        auto giving_up = std::make_shared<std::atomic<int>>(static_cast<int>(rng() % 4));
        ASSERT_TRUE(sender
                        .send(tracked_request(ledger, *windows[p], {item(1), item(1)}, rng() % 3,
                                              [giving_up] { return (*giving_up)-- > 0; }))
                        .has_value());
      }
    });
  }
  { auto gone = std::move(tx); }  // the producers hold the only senders now

  // The producers run until they have sent enough, however slowly a busy
  // machine lets them; only a hang meets the bound.
  constexpr std::size_t kRequests = 1000;
  const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
  while (ledger.sent() <= kRequests && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& t : producers) t.join();

  auto finished = scheduler_done.get_future();
  if (finished.wait_for(test_support::kHangGuard) != std::future_status::ready) {
    std::fprintf(stderr, "the scheduler did not finish: deadlock\n");
    std::abort();
  }
  cpu.join();

  auto totals = ledger.totals();
  EXPECT_GT(totals.sent, kRequests);
  EXPECT_GT(totals.answered, 0u);
  EXPECT_GT(totals.dropped, 0u);
  EXPECT_EQ(totals.open, 0u);
  EXPECT_EQ(totals.twice, 0u);
  EXPECT_EQ(totals.answered + totals.dropped, totals.sent);
  EXPECT_EQ(bad_batches.load(), 0u);
  EXPECT_EQ(gauge->get(), 0);
  EXPECT_EQ(scheduler.pending_count(), 0u);
  // Every place of every window came back.
  for (int p = 0; p < kProducers; ++p) {
    int places = 0;
    while (windows[p]->try_acquire()) ++places;
    EXPECT_EQ(places, p < 2 ? 3 : 1) << "producer " << p;
  }
}

// A producer in the manner of the context evaluator: at most one chunk in
// flight, marked until the chunk is answered, and asked for again only when
// nothing is marked.
class ChunkProducer {
 public:
  explicit ChunkProducer(CpuSender sender) : sender_(std::move(sender)) {}

  // Sends the chunk unless one is in flight; false when it was not sent.
  bool ask(std::vector<TokenId> chunk, bool wanted = true) {
    std::optional<CpuRequest> refused;
    {
      std::lock_guard lock(mutex_);
      if (in_flight_) return false;
      std::uint64_t id = ++next_id_;
      in_flight_ = id;
      CpuRequest r;
      r.inputs.push_back(CpuWorkItem{{}, std::move(chunk), nullptr, 0});
      r.still_wanted = [wanted] { return wanted; };
      r.on_done = OnDone([this, id](WorkOutputs) { finish(id, true); },
                         // The request ended unanswered: the chunk may be asked for again.
                         [this, id] { finish(id, false); });
      auto sent = sender_.send(std::move(r));
      if (!sent) refused.emplace(std::move(sent.error().value));
    }
    // A request handed back by a dead channel is released outside the lock,
    // since its drop action takes that lock.
    return !refused.has_value();
  }
  bool in_flight() {
    std::lock_guard lock(mutex_);
    return in_flight_.has_value();
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void finish(std::uint64_t id, bool answered) {
    std::lock_guard lock(mutex_);
    if (in_flight_ == id) in_flight_.reset();
    if (answered) ++answers_;
  }

  CpuSender sender_;
  std::mutex mutex_;
  std::optional<std::uint64_t> in_flight_;
  std::uint64_t next_id_ = 0;
  int answers_ = 0;
};

TEST(InFlightWork, AFailedCallFreesItsChunkSoThatTheSameChunkCanBeAskedForAgain) {
  auto [tx, rx] = cpu_channel();
  int calls = 0;
  QueryScheduler scheduler(
      std::move(rx),
      [&](std::vector<const CpuWorkItem*> items) -> CpuCallResult {
        if (++calls == 1) return std::unexpected(Error::msg("AVX2 instructions not supported"));
        return std::vector<CpuWorkOutput>(items.size());
      },
      nullptr, 3);
  ChunkProducer producer(tx);
  std::vector<TokenId> chunk{1, 2, 3, 4};
  ASSERT_TRUE(producer.ask(chunk));
  EXPECT_FALSE(producer.ask(chunk));   // in flight: not asked twice
  ASSERT_TRUE(scheduler.run_cycle());  // the call fails
  EXPECT_FALSE(producer.in_flight());
  ASSERT_TRUE(producer.ask(chunk));
  ASSERT_TRUE(scheduler.run_cycle());
  EXPECT_EQ(producer.answers(), 1);
  EXPECT_FALSE(producer.in_flight());
}

TEST(InFlightWork, AGivenUpRequestFreesItsChunk) {
  auto [tx, rx] = cpu_channel();
  QueryScheduler scheduler(
      std::move(rx),
      [](std::vector<const CpuWorkItem*> items) -> CpuCallResult {
        return std::vector<CpuWorkOutput>(items.size());
      },
      nullptr, 3);
  ChunkProducer producer(tx);
  ASSERT_TRUE(producer.ask({5}, /*wanted=*/false));
  ASSERT_TRUE(scheduler.run_cycle());
  EXPECT_FALSE(producer.in_flight());
  EXPECT_TRUE(producer.ask({5}));
}

TEST(InFlightWork, RequestsLeftQueuedWhenTheSchedulerGoesFreeTheirChunks) {
  auto [tx, rx] = cpu_channel();
  ChunkProducer producer(tx);
  {
    QueryScheduler scheduler(
        std::move(rx),
        [](std::vector<const CpuWorkItem*> items) -> CpuCallResult {
          return std::vector<CpuWorkOutput>(items.size());
        },
        nullptr, 3);
    ASSERT_TRUE(producer.ask({5}));
    EXPECT_TRUE(producer.in_flight());
  }
  EXPECT_FALSE(producer.in_flight());
}

TEST(InFlightWork, ARequestRefusedByAGoneSchedulerFreesItsChunk) {
  auto [tx, rx] = cpu_channel();
  ChunkProducer producer(tx);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(producer.ask({5}));
  EXPECT_FALSE(producer.in_flight());
}

}  // namespace
}  // namespace cpu_model::user_thread

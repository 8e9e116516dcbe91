/*
 * Checks the query scheduler against a fake CPU worker and a fake clock. Table cases fix the order
 * and cut of one cycle. Further tests cover later cycles, requests dropped as unwanted or by a
 * failed call, a wrong output count, trace timings, shutdown after the last sender, completions
 * that send again, the queue gauge and the named thread. Most tests go through Harness, which
 * sends requests tagged by item_token, records each batch the worker sees and each request's
 * answer or drop, and checks that each returned output lands in the slot of its input.
 */
#include "dive/cpu_model/user_thread/query_scheduler.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>

#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/panic_catcher.h"
#include "dive/cpu_model/user_thread/testing/test_support.h"

namespace cpu_model::user_thread {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using test_support::CapturedLog;
using testing::FakeClock;

// The target of the scheduler's error and trace lines; the duplicate-gauge message further down is
// logged under a different target.
constexpr const char* kTarget = "cpu_model::user_thread::query_scheduler";

// A request as a table row: `inputs` inputs of `tokens` tokens each.
struct Spec {
  // Per the ordering table, lower depth is served first, and at equal depth the later created_ms
  // wins.
  std::uint64_t depth = 0;
  int created_ms = 0;
  // Tags decode only while a request has fewer than 100 inputs; tokens above 1 make a multi-token
  // input, which the table shows going alone or waiting.
  std::size_t inputs = 1;
  std::size_t tokens = 1;
  // Fixed for the request's lifetime: still_wanted always returns this value.
  bool wanted = true;
};

// Item j of request i carries the token 100 i + j first, so that the fake
// worker and the outputs tell which item they are.
TokenId item_token(int request, std::size_t input) {
  // Request 3, input 2 gives 302, which call() splits back into 302 / 100 = 3 and 302 % 100 = 2.
  return static_cast<TokenId>(request * 100 + static_cast<int>(input));
}

using ItemId = std::pair<int, int>;

// A scheduler over a channel, a fake CPU worker that records its batches and
// answers each item with its first token as the only score, and a record of
// every request's end.
class Harness {
 public:
  // The scheduler is handed the harness's FakeClock, so call_takes shows up in the logged
  // durations.
  explicit Harness(std::size_t max_batch = 3) {
    auto [tx, rx] = cpu_channel();
    tx_.emplace(std::move(tx));
    gauge_ = std::make_shared<metrics::IntGauge>(kQueueGaugeName, kQueueGaugeHelp);
    scheduler_.emplace(
        std::move(rx), [this](std::vector<const CpuWorkItem*> items) { return call(items); },
        gauge_, max_batch, clock_);
  }

  void send(int id, const Spec& spec) {
    CpuRequest request;
    for (std::size_t j = 0; j < spec.inputs; ++j) {
      std::vector<TokenId> tokens(spec.tokens, item_token(id, j));
      // Each input repeats its tag `tokens` times, so call() can read the tag from the first token
      // whatever the length.
      request.inputs.push_back(CpuWorkItem{{}, std::move(tokens), nullptr, 0});
    }
    // Offsets from one base instant keep the created times of one harness comparable.
    request.created = base_ + std::chrono::milliseconds(spec.created_ms);
    request.depth = spec.depth;
    bool wanted = spec.wanted;
    request.still_wanted = [wanted] { return wanted; };
    // The first callback records an answer and flags a second answer to the same id; the second
    // callback records a drop.
    request.on_done = OnDone(
        [this, id](WorkOutputs outputs) {
          std::lock_guard lock(mutex_);
          EXPECT_FALSE(answered_.contains(id)) << "answered twice: " << id;
          answered_[id] = std::move(outputs);
        },
        [this, id] {
          std::lock_guard lock(mutex_);
          dropped_.push_back(id);
        });
    // An ASSERT in a void helper leaves only send, not the calling test.
    ASSERT_TRUE(tx_->send(std::move(request)).has_value());
  }
  void send_all(const std::vector<Spec>& specs) {
    // Ids are table positions, so a case's answered map and ItemIds refer to the same indices.
    for (std::size_t i = 0; i < specs.size(); ++i) send(static_cast<int>(i), specs[i]);
  }

  // Which inputs of request `id` came back, or nothing when it was not answered.
  std::optional<std::vector<bool>> answer_pattern(int id) {
    std::lock_guard lock(mutex_);
    auto it = answered_.find(id);
    if (it == answered_.end()) return std::nullopt;
    std::vector<bool> pattern;
    for (std::size_t j = 0; j < it->second.size(); ++j) {
      const auto& slot = it->second[j];
      // An empty slot is an input that was not in the batch that answered its request.
      pattern.push_back(slot.has_value());
      // The output in slot j is the one computed for input j.
      if (slot) {
        EXPECT_EQ((*slot->logits)[0], static_cast<float>(item_token(id, j)));
      }
    }
    return pattern;
  }
  std::vector<int> dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  // Destroying the only sender lets run_cycle return false once nothing is pending.
  void close_channel() { tx_.reset(); }

  QueryScheduler& scheduler() { return *scheduler_; }
  FakeClock& clock() { return clock_; }
  metrics::IntGauge& gauge() { return *gauge_; }
  const std::vector<std::vector<ItemId>>& batches() const { return batches_; }

  // The next calls of the fake worker fail with this error.
  std::optional<Error> fail_with;
  // The worker answers with this many outputs instead of one per item.
  std::optional<std::size_t> output_count;
  std::chrono::milliseconds call_takes{0};

 private:
  // Called once per cycle that does work; an empty batch would mean the scheduler called the
  // worker for nothing.
  CpuCallResult call(const std::vector<const CpuWorkItem*>& items) {
    EXPECT_FALSE(items.empty());
    std::vector<ItemId> batch;
    std::vector<CpuWorkOutput> outputs;
    for (const auto* item : items) {
      TokenId t = item->tokens.at(0);
      batch.emplace_back(static_cast<int>(t / 100), static_cast<int>(t % 100));
      outputs.push_back(
          CpuWorkOutput{{}, std::make_shared<const std::vector<float>>(1, static_cast<float>(t))});
    }
    batches_.push_back(batch);
    // The fake clock moves only here, so the work duration equals call_takes and fulfilment takes
    // 0 ms.
    clock_.advance(call_takes);
    // The batch is recorded before failing, so tests can see which requests a failed call took.
    if (fail_with) return std::unexpected(*fail_with);
    // Shrinking or growing the outputs makes their count differ from the batch size.
    if (output_count) outputs.resize(*output_count);
    return outputs;
  }

  FakeClock clock_;
  // clock_ is declared earlier and so built first, which lets base_ read the fake clock's start.
  Instant base_ = clock_.now();
  std::optional<CpuSender> tx_;
  std::shared_ptr<metrics::IntGauge> gauge_;
  std::vector<std::vector<ItemId>> batches_;
  std::mutex mutex_;
  std::map<int, WorkOutputs> answered_;
  std::vector<int> dropped_;
  // Last, so it goes first: its requests still waiting record their drop.
  std::optional<QueryScheduler> scheduler_;
};

// One row: requests sent before a single cycle, the batch the worker must get in that order, the
// answer pattern per id (absent means unanswered), and how many requests stay pending.
struct OrderCase {
  const char* what;
  std::vector<Spec> requests;
  std::size_t max_batch;
  std::vector<ItemId> batch;
  std::map<int, std::vector<bool>> answered;
  std::size_t still_pending;
};

TEST(QueryScheduler, OrdersCutsAndAnswersOneCycleAsTheTableSays) {
  // Tracing two rows: with depths 2, 0, 1, 0 the order is request 3 (depth 0, created 3), request
  // 1 (depth 0, created 1), request 2, request 0, and max_batch 3 leaves request 0. In {{0, 0, 1,
  // 5}, {0, 1}} request 1 orders first, yet request 0's five-token input lies within the first
  // max_batch items and goes alone; the 16-token input lies fourth of four and waits.
  const OrderCase cases[] = {
      {"equal depth: the later created first", {{0, 0}, {0, 5}}, 1, {{1, 0}}, {{1, {true}}}, 1},
      {"three equal-depth one-input requests share one batch, newest first",
       {{0, 0}, {0, 1}, {0, 2}},
       3,
       {{2, 0}, {1, 0}, {0, 0}},
       {{0, {true}}, {1, {true}}, {2, {true}}},
       0},
      {"four inputs of one request: inputs 3, 2, 1; slot 0 stays empty and is not resumed",
       {{0, 0, 4}},
       3,
       {{0, 3}, {0, 2}, {0, 1}},
       {{0, {false, true, true, true}}},
       0},
      {"a context chunk behind a newer one-token request goes alone",
       {{0, 0, 1, 5}, {0, 1}},
       3,
       {{0, 0}},
       {{0, {true}}},
       1},
      {"a multi-token input first in the order goes alone",
       {{0, 5, 1, 3}, {0, 0}},
       3,
       {{0, 0}},
       {{0, {true}}},
       1},
      {"a multi-token input behind the first max_batch items waits",
       {{0, 0, 1, 16}, {0, 1}, {0, 2}, {0, 3}},
       3,
       {{3, 0}, {2, 0}, {1, 0}},
       {{1, {true}}, {2, {true}}, {3, {true}}},
       1},
      {"depths 2, 0, 1, 0: both depth-0 (newer first), then depth 1; depth 2 waits",
       {{2, 0}, {0, 1}, {1, 2}, {0, 3}},
       3,
       {{3, 0}, {1, 0}, {2, 0}},
       {{1, {true}}, {2, {true}}, {3, {true}}},
       1},
      {"smaller depth beats a newer request", {{0, 0}, {1, 9}}, 1, {{0, 0}}, {{0, {true}}}, 1},
      {"equal depth and created: the later request first, then the higher input",
       {{1, 0, 2}, {1, 0, 1}},
       3,
       {{1, 0}, {0, 1}, {0, 0}},
       {{0, {true, true}}, {1, {true}}},
       0},
      {"a request split over two batches is answered after the first",
       {{0, 0, 2}, {0, 1}},
       2,
       {{1, 0}, {0, 1}},
       {{0, {false, true}}, {1, {true}}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh harness per row keeps batches, answers and the gauge from carrying over between
    // rows.
    Harness h(c.max_batch);
    h.send_all(c.requests);
    ASSERT_TRUE(h.scheduler().run_cycle());
    // Exactly one worker call per cycle, even in rows that leave requests pending.
    ASSERT_EQ(h.batches().size(), 1u);
    EXPECT_EQ(h.batches()[0], c.batch);
    for (int id = 0; id < static_cast<int>(c.requests.size()); ++id) {
      auto want = c.answered.find(id);
      auto got = h.answer_pattern(id);
      std::optional<std::vector<bool>> expected;
      if (want != c.answered.end()) expected = want->second;
      EXPECT_EQ(got, expected) << "request " << id;
    }
    // The gauge is published by the cycle and must equal the requests left pending.
    EXPECT_EQ(h.scheduler().pending_count(), c.still_pending);
    EXPECT_EQ(h.gauge().get(), static_cast<std::int64_t>(c.still_pending));
    // No row has an unwanted request, so nothing may be dropped.
    EXPECT_TRUE(h.dropped().empty());
  }
}

TEST(QueryScheduler, WaitingRequestsAreServedInLaterCyclesUntilNoneIsLeft) {
  Harness h(3);
  // Request 4 is newest at depth 0 and has one four-token input, so it leads the order and goes
  // alone first.
  h.send_all({{2, 0}, {0, 1}, {1, 2}, {0, 3}, {0, 4, 1, 4}});
  int cycles = 0;
  // cycles == 0 forces the first cycle: nothing is pending until a cycle has received from the
  // channel.
  while (h.scheduler().pending_count() > 0 || cycles == 0) {
    ASSERT_TRUE(h.scheduler().run_cycle());
    ++cycles;
  }
  // The chunk (depth 0, newest) first, alone; then the rest in order.
  EXPECT_EQ(h.batches(),
            (std::vector<std::vector<ItemId>>{{{4, 0}}, {{3, 0}, {1, 0}, {2, 0}}, {{0, 0}}}));
  for (int id = 0; id < 5; ++id) EXPECT_EQ(h.answer_pattern(id), std::vector<bool>{true});
  EXPECT_EQ(h.gauge().get(), 0);
}

TEST(QueryScheduler, ARequestUnwantedAtFirstSightIsDroppedWithoutAnAnswerOrWork) {
  Harness h(3);
  // wanted is false, so the request never reaches a batch and only its drop callback runs.
  h.send(0, {0, 0, 1, 1, false});
  h.send(1, {0, 1});
  ASSERT_TRUE(h.scheduler().run_cycle());
  EXPECT_EQ(h.batches(), (std::vector<std::vector<ItemId>>{{{1, 0}}}));
  EXPECT_FALSE(h.answer_pattern(0).has_value());
  EXPECT_EQ(h.dropped(), std::vector<int>{0});
  EXPECT_EQ(h.answer_pattern(1), std::vector<bool>{true});
}

TEST(QueryScheduler, WhenEveryRequestIsAbandonedTheGaugeReadsZeroAndNoWorkIsDone) {
  Harness h(3);
  // Starting from 5 shows that the cycle writes zero rather than leaving the gauge untouched.
  h.gauge().set(5);
  h.send(0, {0, 0, 1, 1, false});
  h.send(1, {0, 1, 2, 1, false});
  ASSERT_TRUE(h.scheduler().run_cycle());
  // No worker call happens when no request survives abandonment.
  EXPECT_TRUE(h.batches().empty());
  EXPECT_EQ(h.gauge().get(), 0);
  EXPECT_EQ(h.scheduler().pending_count(), 0u);
  EXPECT_EQ(h.dropped(), (std::vector<int>{0, 1}));
}

TEST(QueryScheduler, AFailedCallDropsTheRequestsInItsBatchAndKeepsTheOthers) {
  CapturedLog log;
  Harness h(2);
  h.send_all({{0, 0}, {0, 1}, {0, 2}});
  // With max_batch 2 the failing batch takes requests 2 and 1, newest first; request 0 stays
  // pending and the next cycle serves it.
  h.fail_with = Error(ErrorKind::OutOfRange);
  ASSERT_TRUE(h.scheduler().run_cycle());
  EXPECT_EQ(h.batches().back(), (std::vector<ItemId>{{2, 0}, {1, 0}}));
  EXPECT_EQ(h.dropped(), (std::vector<int>{1, 2}));
  EXPECT_EQ(h.scheduler().pending_count(), 1u);
  EXPECT_EQ(h.gauge().get(), 1);
  EXPECT_EQ(
      log.messages(Level::Error, kTarget),
      std::vector<std::string>{
          "Error running query: Error(OutOfRange, State { next_error: None, backtrace: None })"});

  // Clearing the failure lets the second cycle serve the request the first one left.
  h.fail_with.reset();
  ASSERT_TRUE(h.scheduler().run_cycle());
  EXPECT_EQ(h.batches().back(), (std::vector<ItemId>{{0, 0}}));
  EXPECT_EQ(h.answer_pattern(0), std::vector<bool>{true});
  EXPECT_FALSE(h.answer_pattern(1).has_value());
  EXPECT_FALSE(h.answer_pattern(2).has_value());
  EXPECT_EQ(h.gauge().get(), 0);
}

TEST(QueryScheduler, AnOutputCountOtherThanTheBatchSizeStopsTheThread) {
  Harness h(3);
  h.send_all({{0, 0}, {0, 1}});
  h.output_count = 1;
  // One output for two items: the cycle does not finish normally, and neither request is answered.
  EXPECT_FALSE(panic_support::run_catching_panics([&] { (void)h.scheduler().run_cycle(); }));
  EXPECT_FALSE(h.answer_pattern(0).has_value());
  EXPECT_FALSE(h.answer_pattern(1).has_value());
}

TEST(QueryScheduler, TraceLinesGiveTheCallAndFulfilmentDurations) {
  CapturedLog log;
  Harness h(3);
  h.call_takes = 7ms;
  // Three inputs over two requests: the work line counts inputs, while "Served" counts requests.
  h.send_all({{0, 0, 2}, {0, 1}});
  ASSERT_TRUE(h.scheduler().run_cycle());
  EXPECT_EQ(
      log.messages(Level::Trace, kTarget),
      (std::vector<std::string>{"Work took 7 ms (3 inputs)", "Served 2", "Fulfill took 0 ms"}));
}

TEST(QueryScheduler, PendingWorkIsFinishedAfterTheLastSenderIsGoneThenTheCycleReportsIt) {
  Harness h(1);
  h.send_all({{0, 0}, {0, 1}});
  // Requests already in the channel are still received after the sender is gone.
  h.close_channel();
  // max_batch 1 serves one request per cycle, so two cycles drain both before the third returns
  // false.
  ASSERT_TRUE(h.scheduler().run_cycle());
  ASSERT_TRUE(h.scheduler().run_cycle());
  EXPECT_EQ(h.answer_pattern(0), std::vector<bool>{true});
  EXPECT_EQ(h.answer_pattern(1), std::vector<bool>{true});
  EXPECT_FALSE(h.scheduler().run_cycle());
}

TEST(QueryScheduler, ACompletionMaySendTheNextRequestFromTheSchedulerThread) {
  auto [tx, rx] = cpu_channel();
  int calls = 0;
  QueryScheduler scheduler(
      std::move(rx),
      [&](std::vector<const CpuWorkItem*> items) -> CpuCallResult {
        ++calls;
        return std::vector<CpuWorkOutput>(items.size());
      },
      nullptr, 3);
  int answers = 0;
  std::function<CpuRequest(int, CpuSender)> make = [&](int left, CpuSender sender) {
    CpuRequest r;
    r.inputs.resize(1);
    r.inputs[0].tokens = {1};
    r.still_wanted = [] { return true; };
    // Each completion holds its own sender copy and, with requests left, sends the next one from
    // inside run_cycle, so three requests are served in turn.
    r.on_done = OnDone([&, left, sender](WorkOutputs) {
      ++answers;
      if (left > 0) {
        EXPECT_TRUE(sender.send(make(left - 1, sender)).has_value());
      }
    });
    return r;
  };
  ASSERT_TRUE(tx.send(make(2, tx)).has_value());
  { auto gone = std::move(tx); }
  while (scheduler.run_cycle()) {
  }
  EXPECT_EQ(answers, 3);
  // One worker call per request, since each is sent only after the previous one is answered.
  EXPECT_EQ(calls, 3);
}

TEST(QueueGauge, HasItsNameAndHelpAndASecondRegistrationIsLoggedButUsable) {
  CapturedLog log;
  metrics::Registry registry;
  auto first = create_queue_gauge(registry);
  EXPECT_EQ(registry.find("cpu_queue_size"), first);
  EXPECT_EQ(first->help(), "The queue size waiting for cpu processing");
  EXPECT_TRUE(log.lines().empty());

  auto second = create_queue_gauge(registry);
  // The second registration is refused and logged, and the registry keeps the first gauge.
  EXPECT_EQ(log.messages(Level::Error, "cpu_model::user_thread::cpu_loop"),
            std::vector<std::string>{
                "Error registering cpu_buffer_size gauge DuplicateName(\"cpu_queue_size\")"});
  EXPECT_EQ(registry.find("cpu_queue_size"), first);

  // The scheduler still runs and keeps setting the unregistered gauge.
  auto [tx, rx] = cpu_channel();
  QueryScheduler scheduler(
      std::move(rx),
      [](std::vector<const CpuWorkItem*> items) -> CpuCallResult {
        return std::vector<CpuWorkOutput>(items.size());
      },
      second, 1);
  for (int i = 0; i < 2; ++i) {
    CpuRequest r;
    r.inputs.resize(1);
    r.inputs[0].tokens = {1};
    ASSERT_TRUE(tx.send(std::move(r)).has_value());
  }
  ASSERT_TRUE(scheduler.run_cycle());
  EXPECT_EQ(second->get(), 1);
}

TEST(CpuThread, ServesRequestsOnItsNamedThreadAndStopsWithRecvErrorWhenTheSendersAreGone) {
  // Records the panic that ends the thread, so the test can check its thread name and message.
  test_support::PanicCatcher catcher;
  auto [tx, rx] = cpu_channel();
  std::string worker_thread;
  auto thread = start_cpu_thread(
      std::move(rx),
      [&](std::vector<const CpuWorkItem*> items) -> CpuCallResult {
        worker_thread = panic_support::current_thread_name();
        return std::vector<CpuWorkOutput>(items.size());
      },
      3);
  // Waiting for all three answers before dropping the sender means the thread ends on a closed,
  // empty channel.
  std::latch answered(3);
  for (int i = 0; i < 3; ++i) {
    CpuRequest r;
    r.inputs.resize(1);
    r.inputs[0].tokens = {1};
    r.on_done = OnDone([&](WorkOutputs) { answered.count_down(); });
    ASSERT_TRUE(tx.send(std::move(r)).has_value());
  }
  answered.wait();
  { auto gone = std::move(tx); }
  // join returns because the loop panics with RecvError once the channel is closed and nothing is
  // pending.
  thread.join();
  const auto panics = catcher.panics();
  EXPECT_EQ(worker_thread, "cpu-thread");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].thread_name, "cpu-thread");
  EXPECT_EQ(panics[0].message, "RecvError");
  // The thread registered its gauge in the default registry, and it reads zero after the last
  // cycle.
  auto gauge = metrics::default_registry().find("cpu_queue_size");
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->get(), 0);
}

}  // namespace
}  // namespace cpu_model::user_thread

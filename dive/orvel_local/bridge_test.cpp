// The engine thread on a small model file: the enable wait with its log
// lines, loading, tuning, the wiring of the engine's threads and the message
// flow to the client's reply handler; a model that cannot be prepared; and
// the forwarding steps one message at a time.

#include "dive/orvel_local/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/test_support/captured_log.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"
#include "dive/cpu_model/user_thread/cpu_context_evaluator.h"
#include "dive/cpu_model/user_thread/cpu_loop.h"
#include "dive/cpu_model/user_thread/query_scheduler.h"
#include "dive/orvel_local/assembly.h"
#include "dive/orvel_local/engine_test_support.h"
#include "dive/orvel_local/settings.h"

namespace orvel_local {
namespace {

using namespace std::chrono_literals;
using cpu_model::user_thread::PartialPrefix;
using logging::Level;
using Clock = std::chrono::steady_clock;

// Log target of the lines that bridge_lines and log.messages read; lines logged under other
// targets are not part of these checks.
constexpr const char* kTarget = "orvel_local::bridge";

// Copies the current settings, changes only the run flag and writes them back, so every call goes
// through replace_local_settings and reaches whatever subscribes to settings changes, such as a
// sleeping engine.
void set_enabled(bool enabled) {
  Settings settings = current_local_settings();
  settings.run.is_enabled = enabled;
  replace_local_settings(settings);
}

// Replies as the client's handler sees them.
class Replies {
 public:
  // Each reply is appended under the lock and all waiters are woken. The lambda captures this, so
  // the Replies object must outlive every caller of the handler.
  ReplyHandler handler() {
    return [this](EngineReply reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
      changed_.notify_all();
    };
  }
  // The first tree after `after` replies; none only after a hang.
  std::optional<Tagged<Inform>> wait_inform(std::size_t after = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Tagged<Inform>> found;
    changed_.wait_for(lock, test_support::kHangGuard, [&] {
      for (std::size_t i = after; i < replies_.size(); ++i) {
        if (auto* inform = std::get_if<Tagged<Inform>>(&replies_[i])) {
          found = *inform;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Snapshot of the count; a caller can pass it to wait_inform as `after` to see only trees that
  // arrive later.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineReply> replies_;
};

// Milestones as the engine thread passes them.
class Milestones {
 public:
  std::function<void(EngineMilestone)> observer() {
    return [this](EngineMilestone m) {
      std::lock_guard lock(mutex_);
      seen_.push_back(m);
      changed_.notify_all();
    };
  }
  // True as soon as m has ever been seen, not only when it is the latest milestone, so a milestone
  // passed before the call returns at once. False only after kHangGuard.
  bool wait(EngineMilestone m) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::kHangGuard, [&] {
      return std::find(seen_.begin(), seen_.end(), m) != seen_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineMilestone> seen_;
};

// Stable prefix holds the tokens starting at index 0, with an empty unstable part and no
// speculative tokens.
EditorState editor_state(std::vector<std::uint32_t> tokens, std::string path = "main.py") {
  return EditorState{std::move(path), PartialPrefix{std::move(tokens), 0}, {}, std::nullopt};
}

// Members are built in declaration order, so channel exists before sender binds to its first
// element. Because sender points into the optional, it is left dangling once TearDown resets it.
class EngineThread : public ::testing::Test {
 protected:
  test_support::TempDir dir{"engine"};
  test_support::CapturedLog log{Level::Trace};
  Replies replies;
  Milestones milestones;
  // Held in an optional so TearDown can destroy the client's end with reset. start moves the
  // receiving half into the engine, leaving only the sender here.
  std::optional<std::pair<EngineSender, EngineReceiver>> channel = engine_channel();
  EngineSender& sender = channel->first;
  std::thread engine;

  // Both the enable flag and the tune slot are process-wide, so each test resets them in case an
  // earlier test changed them.
  void SetUp() override {
    set_enabled(true);
    tune_result_slot().set(std::nullopt);
  }
  void TearDown() override {
    // The engine side lives as long as its channel: closing the client's end
    // ends the engine thread; the worker threads are detached, as in the program.
    channel.reset();
    // joinable is false for tests that never started the engine or already joined it, so TearDown
    // does not join twice.
    if (engine.joinable()) engine.join();
    // Restores the flag so a test that disabled the engine leaves nothing behind for the next
    // test.
    set_enabled(true);
  }

  // Acquisition returns a copy of a small model built in the temp dir, and tuning returns a fixed
  // result, so no download or real tuning runs. `drop` is passed to small_downloaded_model; the
  // assembly test uses it so that preparation fails with NotFound.
  EngineSteps steps(std::string_view drop = {}) {
    EngineSteps s = EngineSteps::standard();
    auto model =
        std::make_shared<DownloadedModel>(testing::small_downloaded_model(dir.path(), drop));
    s.acquire = [model]() -> std::expected<DownloadedModel, Error> { return *model; };
    s.tune = [](cpu_model::CpuModel&) -> std::expected<TuneResult, Error> {
      // Fixed values that the first test later reads back from tune_result_slot.
      return TuneResult{48, 2, 4};
    };
    s.on_milestone = milestones.observer();
    return s;
  }

  // Moves channel->second into the engine, so start can be called only once per test.
  void start(EngineSteps s) {
    engine = start_engine_thread({std::move(channel->second), replies.handler()}, std::move(s));
  }

  std::vector<std::string> bridge_lines(Level level) { return log.messages(level, kTarget); }
};

TEST_F(EngineThread, AnEnabledEngineLoadsTunesAndAnswersTheClient) {
  start(steps());
  // Serving is awaited before anything is sent, so the tune result is already stored when the slot
  // is read.
  ASSERT_TRUE(milestones.wait(EngineMilestone::Serving));
  EXPECT_EQ(tune_result_slot().get(), (TuneResult{48, 2, 4}));
  ASSERT_TRUE(sender.send(editor_state({198, 17, 18})));
  auto inform = replies.wait_inform();
  ASSERT_TRUE(inform.has_value());
  EXPECT_EQ(inform->content.prefix.tokens.front(), 198u);

  // The exact count of three Info lines means that the wait, loading and tuning log nothing else
  // at Info under this target.
  auto info = bridge_lines(Level::Info);
  ASSERT_EQ(info.size(), 3u) << ::testing::PrintToString(info);
  EXPECT_EQ(info[0], "Corvane Local communication thread started.");
  EXPECT_EQ(info[1], "Loading model...");
  EXPECT_TRUE(info[2].starts_with("Done loading model (took ")) << info[2];
  EXPECT_TRUE(info[2].ends_with(" seconds).")) << info[2];
}

TEST_F(EngineThread, ADisabledEngineSleepsUntilASettingsChangeEnablesIt) {
  set_enabled(false);
  start(steps());
  // Wake-ups that leave it disabled make it wait again without a new line.
  for (int i = 0; i < 3; ++i) {
    // Waits for a settings subscriber after each sleep line, so the set_enabled(false) that
    // follows reaches the sleeping engine instead of landing before it subscribes.
    ASSERT_TRUE(log.wait_for("is sleeping until config change"));
    while (settings_subscriber_count() == 0) std::this_thread::sleep_for(1ms);
    set_enabled(false);
  }
  // Editor states sent meanwhile: only the newest waits for the engine.
  for (std::uint32_t t = 1; t <= 50; ++t) ASSERT_TRUE(sender.send(editor_state({198, t})));
  while (settings_subscriber_count() == 0) std::this_thread::sleep_for(1ms);
  // The reply must carry 198, 50, the last of the fifty states, which shows the channel kept only
  // the newest state while the engine slept.
  set_enabled(true);
  ASSERT_TRUE(milestones.wait(EngineMilestone::Serving));
  auto inform = replies.wait_inform();
  ASSERT_TRUE(inform.has_value());
  EXPECT_EQ(inform->content.prefix.tokens, (std::vector<std::uint32_t>{198, 50}));

  // One sleep line and one resume line across three wake-ups: waiting again is silent. A
  // subscriber count of zero afterwards shows the wait unsubscribed once it resumed.
  auto info = bridge_lines(Level::Info);
  EXPECT_EQ(std::count(info.begin(), info.end(),
                       "Corvane Local is disabled; message forwarder is sleeping until config "
                       "change..."),
            1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Resuming Corvane Local message forwarder."), 1);
  EXPECT_EQ(settings_subscriber_count(), 0u);
}

// The model is built without the named part, so preparation fails and the thread ends on its own.
// join therefore returns, the channel refuses both a probe and a state, and the tune slot stays
// empty.
TEST_F(EngineThread, AModelThatCannotBeAssembledEndsTheThreadAndClosesTheChannel) {
  start(steps("vars/model/wte"));
  engine.join();
  EXPECT_EQ(bridge_lines(Level::Error),
            (std::vector<std::string>{"Error preparing model NotFound"}));
  EXPECT_FALSE(sender.send(std::nullopt));
  EXPECT_FALSE(sender.send(editor_state({1})));
  EXPECT_EQ(tune_result_slot().get(), std::nullopt);
}

// Assembly succeeds but tuning fails; the kind's name is logged under the same "Error preparing
// model" head, and the slot stays empty.
TEST_F(EngineThread, AFailedTuningStoresNothing) {
  EngineSteps s = steps();
  s.tune = [](cpu_model::CpuModel&) -> std::expected<TuneResult, Error> {
    return std::unexpected(
        Error::from_cpu_model(cpu_model::Error(cpu_model::ErrorKind::OutOfRange)));
  };
  start(std::move(s));
  engine.join();
  EXPECT_EQ(bridge_lines(Level::Error),
            (std::vector<std::string>{"Error preparing model OutOfRange"}));
  EXPECT_EQ(tune_result_slot().get(), std::nullopt);
}

// Offsets are truncated to whole milliseconds, not rounded: 999 µs gives 0, and 61 s plus 1999 µs
// gives 61001 rather than 61002.
TEST(Forwarders, TheSenderTimeOffsetCountsWholeMilliseconds) {
  auto start = Clock::now();
  struct Case {
    Clock::duration after;
    std::int64_t offset;
  };
  for (auto [after, offset] : {Case{2500ms, 2500}, Case{999us, 0}, Case{1ms, 1}, Case{0ms, 0},
                               Case{61s + 1999us, 61001}}) {
    EXPECT_EQ(sender_time_offset(start, start + after), offset);
  }
}

TEST(Forwarders, TaggingWrapsTheStateAndEndsWhenTheRequestChannelIsGone) {
  test_support::CapturedLog log;
  auto [tx, rx] = async_world::unbounded_channel<EngineRequest>();
  // Returns true while the request channel is open. The state arrives as the tagged EditorState
  // alternative of EngineRequest, with an offset under a second because it was tagged at once.
  ASSERT_TRUE(tag_editor_state(editor_state({5}), tx, Clock::now()));
  auto request = rx.try_recv();
  ASSERT_TRUE(request.has_value());
  auto* tagged = std::get_if<Tagged<EditorState>>(&*request);
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(tagged->content.stable.tokens, (std::vector<std::uint32_t>{5}));
  EXPECT_LT(tagged->tag.sender_time_offset, 1000);
  { auto gone = std::move(rx); }
  // Once the receiver is dropped, tagging returns false and logs one "forwarding error" line at
  // Error.
  EXPECT_FALSE(tag_editor_state(editor_state({6}), tx, Clock::now()));
  EXPECT_EQ(log.messages(Level::Error, kTarget), (std::vector<std::string>{"forwarding error"}));
}

TEST(Forwarders, ForwardingPassesEditorStatesDropsTheRestAndWaitsForNothingWhileDisabled) {
  test_support::CapturedLog log;
  set_enabled(true);
  auto [tx, rx] = async_world::unbounded_channel<Tagged<EditorState>>();
  // A Ping is not forwarded. The call still returns true, logs one Warn line naming the message,
  // and queues nothing.
  EXPECT_TRUE(forward_local_message(Ping{}, tx));
  EXPECT_EQ(log.messages(Level::Warn, kTarget),
            (std::vector<std::string>{"Corvane Local forwarder dropping message Ping"}));
  EXPECT_EQ(rx.size(), 0u);

  // A tagged state passes through with its tag unchanged.
  EXPECT_TRUE(forward_local_message(Tagged<EditorState>{editor_state({1}), Tag{7}}, tx));
  EXPECT_EQ(rx.try_recv()->tag.sender_time_offset, 7);

  set_enabled(false);
  log.clear();
  // While disabled, each call returns true at once, without queueing or logging, twenty times in a
  // row rather than blocking until re-enabled.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(forward_local_message(Tagged<EditorState>{editor_state({2}), Tag{8}}, tx));
  }
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_TRUE(log.lines().empty());
  // The checks leave no subscription behind.
  EXPECT_EQ(settings_subscriber_count(), 0u);

  // Re-enabling before the receiver is dropped makes the next call really attempt the send, so the
  // failure shows as false plus one error line.
  set_enabled(true);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(forward_local_message(Tagged<EditorState>{editor_state({3}), Tag{9}}, tx));
  EXPECT_EQ(log.messages(Level::Error, kTarget), (std::vector<std::string>{"forwarding error"}));
}

// A probe (nullopt) succeeds but queues nothing. Of 100 states, only 99 is left waiting, because
// each send replaces the one already queued. Once the receiver is gone, even a probe fails.
TEST(Forwarders, TheEngineChannelKeepsOnlyTheNewestStateAndProbesQueueNothing) {
  auto [tx, rx] = engine_channel();
  EXPECT_TRUE(tx.send(std::nullopt));
  EXPECT_EQ(rx.size(), 0u);
  for (std::uint32_t t = 0; t < 100; ++t) ASSERT_TRUE(tx.send(editor_state({t})));
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv()->stable.tokens, (std::vector<std::uint32_t>{99}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(std::nullopt));
}

// Builds the engine's chain by hand: a CPU thread on the assembled model, a context forwarder
// feeding it, and the compatibility forwarder on its own thread with a sink that refuses every
// tree.
TEST(CompatForwarder, WithTheFoldGoneTheNextStateLogsTwoLinesAndTheForwardEnds) {
  namespace ut = cpu_model::user_thread;
  test_support::TempDir dir("compat");
  test_support::CapturedLog log;
  set_enabled(true);
  auto downloaded = testing::small_downloaded_model(dir.path());
  auto model = assemble_cpu_model(downloaded);
  ASSERT_TRUE(model.has_value());
  auto hparams = model->hparams;
  auto [cpu_tx, cpu_rx] = ut::cpu_channel();
  ut::start_cpu_thread(std::move(cpu_rx),
                       ut::CpuWorker(ut::CpuLoopState::for_model(std::move(*model))),
                       hparams.max_batches)
      .detach();
  auto [context_tx, context_rx] = ut::context_channel();
  ut::start_context_forwarder(std::move(context_rx), cpu_tx, hparams).detach();

  // The client has gone: delivering a tree fails, which closes the engine's
  // link, and the fold ends on its next message.
  std::atomic<int> refused{0};
  // Counts refusals so the test knows a tree reached the sink. Returning SendError is how a client
  // that has gone shows up to the fold.
  ut::InformSink refuse = [&](Tagged<Inform>) -> std::expected<void, cpu_model::Error> {
    ++refused;
    return std::unexpected(cpu_model::Error(cpu_model::ErrorKind::SendError));
  };
  auto [compat_tx, compat_rx] = async_world::unbounded_channel<Tagged<EditorState>>();
  // The receiver is moved into the lambda, so the forwarder owns it; the thread ends when
  // forward_compat_messages returns.
  std::thread forwarder([&, rx = std::move(compat_rx)]() mutable {
    forward_compat_messages(CompatInputs{std::move(cpu_tx), std::move(context_tx), refuse,
                                         downloaded.loaded_model, TuneResult{48, 1, 4},
                                         std::move(rx)});
  });
  ASSERT_TRUE(compat_tx.send({editor_state({198, 5}), Tag{0}}));
  // The search of the planted model comes first: far longer under a sanitizer
  // on a busy machine.
  auto deadline = Clock::now() + test_support::kHangGuard;
  while (refused.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_GT(refused.load(), 0);
  // Every later state is handed over until the fold has gone; then the
  // forward ends and its channel refuses.
  while (compat_tx.send({editor_state({198, 6}), Tag{1}}) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  forwarder.join();
  // Exactly two Error lines: one from the refused delivery, then one when forwarding to the cpu
  // model ends.
  EXPECT_EQ(log.messages(Level::Error, kTarget),
            (std::vector<std::string>{"Error forwarding local 03 to 01: SendError(())",
                                      "Error forwarding to cpu model ()"}));
}

// Unit messages print as their bare name, and the api key is masked as "..". Nested types print
// their fields in order, with present optionals shown as Some(...).
TEST(EngineMessages, DebugForms) {
  EXPECT_EQ(debug_text(EngineRequest{Ping{}}), "Ping");
  EXPECT_EQ(debug_text(EngineReply{Pong{}}), "Pong");
  EXPECT_EQ(debug_text(EngineReply{AuthSuccessful{}}), "AuthSuccessful");
  EXPECT_EQ(debug_text(EngineRequest{Auth{"secret"}}), "Auth { api_key: .. }");
  EXPECT_EQ(debug_text(EngineRequest{Tagged<EditorState>{
                EditorState{"a.py", PartialPrefix{{1, 2}, 3}, {4}, std::vector<std::uint32_t>{5}},
                Tag{6}}}),
            "EditorState(Tagged { content: EditorState { path: \"a.py\", stable: PartialPrefix "
            "{ tokens: [1, 2], start_index: 3 }, unstable: [4], speculative: Some([5]) }, tag: "
            "Tag { sender_time_offset: 6 } })");
  // One child under token 9 shows that children print as a map keyed by token.
  cpu_model::user_thread::TokenTree tree;
  tree.nll = 0.5f;
  tree.children[9].nll = 1.5f;
  EXPECT_EQ(debug_text(EngineReply{Tagged<Inform>{Inform{PartialPrefix{{}, 0}, tree}, Tag{0}}}),
            "Inform(Tagged { content: Inform { prefix: PartialPrefix { tokens: [], start_index: "
            "0 }, tree: TokenTree { nll: 0.5, children: {9: TokenTree { nll: 1.5, children: {} "
            "}} } }, tag: Tag { sender_time_offset: 0 } })");
}

}  // namespace
}  // namespace orvel_local

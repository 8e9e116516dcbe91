/*
 * Runs the per-connection user side of the search: editor queries and periodic ticks arrive on one
 * channel, and a fold thread applies each under the record's lock. A query builds a fresh beam
 * state from the editor's tokens, replays cached step results into it, and then starts the next
 * search step. A timer thread sends ticks at a fixed period, and a tick clears the state once the
 * user has been idle too long. The fold thread marks a shared shutdown signal when it ends, and
 * that signal also stops the timer.
 */
#include "dive/cpu_model/user_thread/driver.h"

#include <algorithm>

#include "base/languages/languages.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "dive/cpu_model/attention.h"
#include "dive/model_file_protocol/header.h"
#include "dive/orvel/token_ids.h"

namespace cpu_model::user_thread {
namespace {

constexpr const char* kTarget = "cpu_model::user_thread";

// The id of the language the table gives "foo.r", in the built-in list.
std::int32_t fallback_language_id() {
  // Computed on first use only; it is the index of the path's language in the built-in list, not
  // in any caller's list.
  static const std::int32_t id = [] {
    auto name = languages::language_info_for_path("foo.r").name;
    auto names = model_file_protocol::default_language_mapping();
    auto it = name ? std::find(names.begin(), names.end(), *name) : names.end();
    if (it == names.end()) panic_support::panic("the built-in language list lacks R");
    return static_cast<std::int32_t>(it - names.begin());
  }();
  return id;
}

// Whether a search continued from these beams fits the attention caches to
// its end: every later work item holds the beam's context, the tokens added
// since, and one more.
bool fits_caches(const UserState& state, std::uint64_t max_generated) {
  std::size_t n = length_so_far(state);
  // Once the search has reached max_generated, no further items are added, so any beam fits.
  if (n >= max_generated) return true;
  for (const auto& beam : state.beams) {
    // Example: with 5 tokens generated of 64, each beam needs its context positions plus 59 more
    // within kMaxPositions.
    if (context_positions(beam.contexts) + (max_generated - n) > kMaxPositions) return false;
  }
  return true;
}

UserState fresh_state(const SharedQuery& query, std::uint64_t beam_count) {
  UserState state;
  state.beams.push_back(Beam{query->prefix.tokens, query->prefix.start_index, {}, query, 0.0f});
  state.query = query;
  state.tree = TokenTree{};
  state.tree.nll = 0.0f;
  state.beam_count = beam_count;
  return state;
}

}  // namespace

// The flag is set under the mutex but notified after unlocking, so woken waiters do not block
// again on a held lock.
void ShutdownSignal::complete() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool ShutdownSignal::completed() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool ShutdownSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // Returns true as soon as complete() has run, or false once the deadline passes first.
  return cv_.wait_until(lock, deadline, [&] { return done_; });
}

std::int32_t language_id_for_path(std::string_view path, std::span<const std::string> languages) {
  auto info = languages::language_info_for_path(path);
  if (info.name) {
    auto it = std::find(languages.begin(), languages.end(), *info.name);
    if (it != languages.end()) return static_cast<std::int32_t>(it - languages.begin());
  }
  // Covers both a path with no known language and a language missing from the given list.
  return fallback_language_id();
}

void apply_query(const UserThread::Locked& locked, const Tagged<EditorState>& query,
                 std::shared_ptr<UserThread> handle) {
  UserThread& record = locked.record();
  const UserThreadConfig& config = record.config();
  UserThread::Fields& fields = *locked;
  const EditorState& editor = query.content;
  fields.last_query = record.clock().now();

  PartialPrefix prefix = editor.stable;
  std::vector<TokenId> typed = editor.unstable;
  // The last two unstable tokens stay typed and the rest join the prefix: from {a,b,c,d}, a and b
  // move and c,d remain; with fewer than two, all stay typed.
  if (typed.size() >= 2) {
    prefix.tokens.insert(prefix.tokens.end(), typed.begin(), typed.end() - 2);
    typed.erase(typed.begin(), typed.end() - 2);
  }
  // The prefix leaves the attention caches room for the whole search.
  std::uint64_t room =
      kMaxPositions - std::min<std::uint64_t>(config.max_generated, kMaxPositions - 1);
  prefix.keep_last(static_cast<std::size_t>(std::min(config.context_length, room)));
  // An empty prefix becomes a single newline token, so the search always has a position to start
  // from.
  if (prefix.tokens.empty()) prefix.tokens.push_back(orvel::kNewlineId);

  auto user_query = std::make_shared<const UserQuery>(
      UserQuery{std::move(prefix), query.tag.sender_time_offset, std::move(typed),
                language_id_for_path(editor.path, *config.languages)});
  fields.state = fresh_state(user_query, config.beam_count);

  Instant replay_start = record.clock().now();
  std::size_t applied = 0;
  for (auto& entry : fields.history) {
    // Only entries that apply_step_results accepts are counted.
    if (apply_step_results(fields.state, entry)) ++applied;
  }
  // The caches are checked only when replay moved the beams; a fresh state already fits because of
  // the prefix trimming above.
  if (applied > 0 && !fits_caches(fields.state, config.max_generated)) {
    // Cached results that reach too far back would run the search past the
    // caches: start over from the prefix instead.
    fields.state = fresh_state(user_query, config.beam_count);
    applied = 0;
  }
  // The check avoids the clock read and formatting when debug output is off.
  if (logging::level_enabled(logging::Level::Debug)) {
    CV_DEBUG(kTarget, "Received user query, applied {} cached updates (took {} ms).", applied,
             whole_ms(record.clock().now() - replay_start));
  }
  user_query_step(locked, std::move(handle));
}

ShouldCloseConnection handle_user_message(const std::shared_ptr<UserThread>& record,
                                          const UserMessage& message) {
  auto locked = record->lock();
  if (std::holds_alternative<Tick>(message)) {
    // An idle user loses both the beam state and the cached step results, so a later query cannot
    // replay them.
    if (record->clock().now() - locked->last_query > kIdlePeriod) {
      locked->state = new_user_state();
      locked->history.clear();
    }
  } else {
    apply_query(locked, std::get<Tagged<EditorState>>(message), record);
  }
  return locked->closed ? ShouldCloseConnection::Yes : ShouldCloseConnection::No;
}

void user_query_fold(UserMessageReceiver receiver, std::shared_ptr<UserThread> record,
                     std::shared_ptr<ShutdownSignal> shutdown) {
  for (;;) {
    auto message = receiver.recv();
    if (!message) {
      // A disconnected sender is the normal end and goes unlogged; any other receive error is
      // logged before stopping.
      if (message.error() != async_world::RecvError::Disconnected) {
        CV_ERROR(kTarget, "user thread: recv error");
      }
      break;
    }
    if (handle_user_message(record, *message) == ShouldCloseConnection::Yes) {
      CV_INFO(kTarget, "Shutting down connection due to ShouldCloseConnection::Yes.");
      break;
    }
  }
  // The record is released before shutdown is signalled, so waiters on the signal see this
  // thread's hold on it already gone.
  record.reset();
  shutdown->complete();
}

void user_thread_timer(UserMessageSender sender, std::shared_ptr<ShutdownSignal> shutdown,
                       std::chrono::steady_clock::duration period) {
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    // Deadlines advance from the first instant rather than from wake-up times, so ticks do not
    // drift when a send is slow.
    due += period;
    if (shutdown->wait_until(due)) return;
    // A failed send means the receiving side is gone, so the timer stops too.
    if (!sender.send(Tick{})) return;
  }
}

UserThreadTasks start_user_thread_tasks(std::shared_ptr<UserThread> record,
                                        std::chrono::steady_clock::duration period) {
  auto [tx, rx] = user_message_channel();
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto receiver = std::make_shared<UserMessageReceiver>(std::move(rx));
  UserThreadTasks tasks{tx, shutdown, {}, {}};
  tasks.fold = panic_support::start_named_thread(
      "local-compat-forwarder", [receiver, record = std::move(record), shutdown]() mutable {
        user_query_fold(std::move(*receiver), std::move(record), shutdown);
      });
  tasks.timer = panic_support::start_named_thread(
      "user-thread-timer",
      [sender = tx, shutdown, period] { user_thread_timer(sender, shutdown, period); });
  return tasks;
}

}  // namespace cpu_model::user_thread

/*
 * Drives one user's beam search over the CPU and context channels. `user_query_step` reports the
 * current tree to the inform sink. It then sends either a context request, when the first beam has
 * no context yet, or a CPU step request with one item per beam. Each request's callback calls
 * `receive_update`, which either applies the results under the record's lock or deposits them in
 * `inbox_` for whichever thread releases the lock next. `apply_update` passes results to
 * `apply_step_results`, which expands the matched beams in parallel and keeps the best
 * `beam_count`. A change then issues the next step, so every applied result schedules the
 * following request until the depth limit or closure.
 */
#include "dive/cpu_model/user_thread/user_thread.h"

#include <algorithm>
#include <compare>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "base/pool/pool.h"
#include "dive/cpu_model/attention.h"
#include "dive/cpu_model/user_thread/beam_search_step.h"

namespace cpu_model::user_thread {
namespace {

constexpr const char* kTarget = "cpu_model::user_thread";

// Sorts by score, highest first, keeping the order of equal scores; scores
// compare by the total order of single-precision values.
void sort_by_score(std::vector<Beam>& beams) {
  // `std::strong_order` on floats is a total order, so NaN scores get a fixed place instead of
  // breaking the sort's ordering requirement.
  auto higher = [](const Beam& a, const Beam& b) {
    return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
  };
  // Both branches are stable, so equal scores keep the order in which the beams were expanded.
  if (beams.size() <= 20) {
    for (std::size_t i = 1; i < beams.size(); ++i) {
      for (std::size_t j = i; j > 0 && higher(beams[j], beams[j - 1]); --j) {
        std::swap(beams[j], beams[j - 1]);
      }
    }
  } else {
    std::stable_sort(beams.begin(), beams.end(), higher);
  }
}

}  // namespace

std::size_t context_positions(const std::vector<ContextPiece>& contexts) {
  std::size_t n = 0;
  for (const auto& piece : contexts) n += piece.tokens.size();
  return n;
}

std::shared_ptr<UserThread> UserThread::create(UserThreadConfig config, Clock& clock) {
  return std::make_shared<UserThread>(std::move(config), clock);
}

UserThread::UserThread(UserThreadConfig config, Clock& clock)
    : config_(std::move(config)), clock_(clock) {
  // A zero beam count would leave no beams after truncation, so it is raised to 1.
  if (config_.beam_count == 0) config_.beam_count = 1;
  if (!config_.languages) config_.languages = std::make_shared<const std::vector<std::string>>();
  fields_.state = new_user_state();
  fields_.last_query = clock_.now();
}

// A `Locked` whose `record_` was cleared does not release; `drain_inbox` relies on that.
UserThread::Locked::~Locked() {
  if (record_) record_->release();
}

UserThread::Locked UserThread::lock() {
  mutex_.lock();
  return Locked(this);
}

std::optional<UserThread::Locked> UserThread::try_lock() {
  if (!mutex_.try_lock()) return std::nullopt;
  return Locked(this);
}

// Loops because applying results can issue new requests, whose callbacks may deposit more while
// this thread holds the lock.
void UserThread::drain_inbox() {
  for (;;) {
    std::vector<std::vector<StepResult>> deferred;
    {
      // The inbox mutex is held only for the swap, so depositors are not blocked while results are
      // applied.
      std::lock_guard inbox(inbox_mutex_);
      deferred.swap(inbox_);
    }
    if (deferred.empty()) return;
    // Applied under a Locked that does not release: this thread holds the lock.
    Locked held(this);
    for (auto& results : deferred) apply_update(held, std::move(results), shared_from_this());
    // Cleared so that destroying `held` does not re-enter `release`.
    held.record_ = nullptr;
  }
}

void UserThread::release() {
  for (;;) {
    drain_inbox();
    mutex_.unlock();
    // Results left after the last drain found the lock taken; unless another
    // thread takes the lock now (and drains them itself), apply them here.
    {
      std::lock_guard inbox(inbox_mutex_);
      if (inbox_.empty()) return;
    }
    // If `try_lock` fails, the new holder drains the inbox when it releases.
    if (!mutex_.try_lock()) return;
  }
}

void user_query_step(const UserThread::Locked& locked, std::shared_ptr<UserThread> handle) {
  UserThread& record = locked.record();
  const UserThreadConfig& config = record.config();
  UserThread::Fields& fields = *locked;
  UserState& state = fields.state;

  std::size_t n = length_so_far(state);
  // Trees are reported only once the search is two tokens deep. A missing or failing sink sets
  // `closed`, which stops `apply_update` from issuing further steps.
  if (n >= 2) {
    Tagged<Inform> inform{Inform{state.query->prefix, state.tree},
                          Tag{state.query->sender_time_offset}};
    if (!config.inform_sink || !config.inform_sink(std::move(inform))) fields.closed = true;
  }
  n = length_so_far(state);
  if (n >= config.max_generated) return;

  std::vector<std::shared_ptr<const PartialPrefix>> prefixes;
  StillWanted still_wanted;
  // Builds the callback on each call, capturing `prefixes` and `still_wanted` by value at that
  // moment; it must therefore be called only after both are filled in, as both requests do.
  auto on_done = [&] {
    return OnDone([handle, prefixes, still_wanted](WorkOutputs outputs) mutable {
      receive_update(std::move(handle), prefixes, still_wanted, std::move(outputs));
    });
  };

  if (state.beams[0].contexts.empty()) {
    const UserQuery& query = *state.query;
    ContextInput input;
    input.tokens = query.prefix.tokens;
    input.prefix = std::make_shared<const PartialPrefix>(query.prefix);
    input.language_id = query.language_id;
    prefixes.push_back(input.prefix);
    still_wanted = record.epoch_.advance();
    ContextRequest request;
    request.inputs.push_back(std::move(input));
    request.on_done = on_done();
    request.still_wanted = still_wanted;
    request.depth = length_so_far(state);
    request.created = record.clock().now();
    if (!config.context_requests.send(std::move(request))) CV_ERROR(kTarget, "GPU channel dead");
    return;
  }

  std::vector<CpuWorkItem> items;
  items.reserve(state.beams.size());
  for (const auto& beam : state.beams) {
    if (beam.tokens.empty()) panic_support::panic("getting last token");
    // A beam whose keys and values would not fit the attention caches ends
    // the search rather than run on a cut context.
    if (context_positions(beam.contexts) + 1 > kMaxPositions) {
      CV_DEBUG(kTarget, "Search stopped: the context of a beam fills the attention caches.");
      return;
    }
    CpuWorkItem item;
    item.context = beam.contexts;
    // Only the beam's last token is evaluated; the tokens before it are represented by the context
    // pieces.
    item.tokens = {beam.tokens.back()};
    item.prefix =
        std::make_shared<const PartialPrefix>(PartialPrefix{beam.tokens, beam.start_index});
    item.language_id = beam.query->language_id;
    prefixes.push_back(item.prefix);
    items.push_back(std::move(item));
  }
  still_wanted = record.epoch_.advance();
  CpuRequest request;
  request.inputs = std::move(items);
  request.on_done = on_done();
  request.still_wanted = still_wanted;
  request.depth = length_so_far(state);
  request.created = record.clock().now();
  if (!config.cpu_requests.send(std::move(request))) CV_ERROR(kTarget, "CPU channel dead");
}

void receive_update(std::shared_ptr<UserThread> handle,
                    const std::vector<std::shared_ptr<const PartialPrefix>>& prefixes,
                    const StillWanted& still_wanted, WorkOutputs outputs) {
  std::vector<StepResult> results = to_step_results(std::move(outputs), prefixes);
  if (auto locked = handle->try_lock()) {
    apply_update(*locked, std::move(results), handle);
    return;
  }
  // When the lock is busy and the request is no longer wanted, the results are dropped; a null
  // `still_wanted` always deposits.
  if (still_wanted && !still_wanted()) {
    CV_WARN(kTarget, "An update was dropped because we couldn't acquire the lock.");
    return;
  }
  {
    std::lock_guard inbox(handle->inbox_mutex_);
    // After depositing, the code tries the lock again: if it is won, releasing it applies the
    // deposit.
    handle->inbox_.push_back(std::move(results));
  }
  // The holder may have let go between the try and the deposit.
  if (auto locked = handle->try_lock()) {
    // Releasing applies the deposit.
  }
}

void apply_update(const UserThread::Locked& locked, std::vector<StepResult> results,
                  std::shared_ptr<UserThread> handle) {
  UserThread::Fields& fields = *locked;
  Instant start = locked.record().clock().now();
  bool changed = apply_step_results(fields.state, results);
  auto elapsed = locked.record().clock().now() - start;
  // Unchanged or closed searches record no history and issue no next step.
  if (!changed || fields.closed) return;
  CV_TRACE(kTarget, "Apply took {} ms", whole_ms(elapsed));
  // History holds at most `kHistoryLength` result sets, and the oldest are dropped first.
  fields.history.push_back(std::move(results));
  while (fields.history.size() > kHistoryLength) fields.history.pop_front();
  user_query_step(locked, std::move(handle));
}

bool apply_step_results(UserState& state, std::vector<StepResult>& results) {
  struct Pair {
    std::size_t beam;
    std::size_t result;
  };
  std::vector<Pair> pairs;
  for (std::size_t b = 0; b < state.beams.size(); ++b) {
    const Beam& beam = state.beams[b];
    // Each beam pairs with the first result whose prefix matches it exactly. A beam with no match
    // contributes nothing to the new beam set, so it is dropped.
    for (std::size_t r = 0; r < results.size(); ++r) {
      if (results[r].prefix && exact_match(beam.tokens, beam.start_index, *results[r].prefix)) {
        pairs.push_back({b, r});
        break;
      }
    }
  }
  if (pairs.empty()) return false;

  LockedTree tree;
  tree.root = &state.tree;
  ResultSlots slots;
  for (auto& result : results) slots.slots.push_back(&result);
  std::vector<std::vector<Beam>> expanded(pairs.size());
  pool::parallel_for(pairs.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // Each task writes only its own `expanded[i]`, which keeps the output in pair order.
      expanded[i] = beam_search_step(state.beams[pairs[i].beam], pairs[i].result, slots, tree);
    }
  });

  std::vector<Beam> beams;
  for (auto& list : expanded) {
    for (auto& beam : list) beams.push_back(std::move(beam));
  }
  // Scores that are all unusable leave no candidate: the search keeps its beams.
  if (beams.empty()) return false;
  sort_by_score(beams);
  // For example, 3 beams expanding to 3 candidates each give 9, of which the top 3 by score are
  // kept.
  if (beams.size() > state.beam_count) beams.resize(state.beam_count);
  state.beams = std::move(beams);
  return true;
}

}  // namespace cpu_model::user_thread

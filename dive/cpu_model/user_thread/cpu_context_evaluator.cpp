/*
 * Evaluates a query's prefix one chunk at a time. submit takes the lock and calls
 * evaluate_context, which aligns the prefix with the evaluated tokens by absolute start. It then
 * answers at once, parks the request behind the chunk in flight, or sends the next chunk through
 * send_chunk. complete_chunk runs from the CPU side's on_done: it appends the chunk, stores its
 * scores and re-enters evaluate_context for the waiting request, so each completion advances a
 * prefix by one chunk. A drop callback records a dropped chunk id without the lock, and the next
 * request clears it. context_evaluator_loop drains its channel and submits only the newest wanted
 * request.
 */
#include "dive/cpu_model/user_thread/cpu_context_evaluator.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/log/log.h"
#include "base/panic/panic.h"

namespace cpu_model::user_thread {
namespace {

constexpr const char* kTarget = "cpu_model::user_thread::cpu_context_evaluator";

// Chunk identifiers, unique within the process; 0 is never handed out.
std::atomic<std::uint64_t> g_next_chunk_id{1};

// Panics with a message in the form of a failed equality assertion.
[[noreturn]] void unequal(std::size_t left, std::size_t right) {
  panic_support::panic(
      fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}

bool wanted(const ContextRequest& request) {
  // A request without a still_wanted callback counts as wanted.
  return !request.still_wanted || request.still_wanted();
}

}  // namespace

std::shared_ptr<ContextEvaluator> ContextEvaluator::create(CpuSender cpu_requests,
                                                           std::size_t chunk_size,
                                                           std::size_t max_positions,
                                                           Clock& clock) {
  // Must be held in a shared_ptr, because send_chunk calls shared_from_this and weak_from_this.
  return std::make_shared<ContextEvaluator>(std::move(cpu_requests), chunk_size, max_positions,
                                            clock);
}

ContextEvaluator::ContextEvaluator(CpuSender cpu_requests, std::size_t chunk_size,
                                   std::size_t max_positions, Clock& clock)
    : cpu_requests_(std::move(cpu_requests)),
      chunk_size_(std::max<std::size_t>(chunk_size, 1)),
      max_positions_(std::max<std::size_t>(max_positions, 1)),
      clock_(clock) {}

void ContextEvaluator::submit(ContextRequest request) {
  Lock lock(mutex_);
  Instant started = clock_.now();
  // A null `fresh` marks a request that arrives from outside, not one that continues after a
  // completion.
  evaluate_context(lock, std::move(request), nullptr, started);
}

ContextEvaluator::Snapshot ContextEvaluator::snapshot() const {
  std::lock_guard lock(mutex_);
  std::size_t covered = 0;
  for (const auto& piece : contexts_) covered += piece.tokens.size();
  return Snapshot{tokens_,    start_index_,       covered,
                  in_flight_, scores_ != nullptr, waiting_.has_value()};
}

void ContextEvaluator::forget_dropped_chunk() {
  if (in_flight_ && dropped_chunk_.load() == in_flight_id_) {
    // Nothing will answer that chunk: the next request sends it again.
    in_flight_.reset();
    waiting_.reset();
  }
}

// start_index_ stays absolute. Example: a 50-token prefix at start 0 with a limit of 40 leaves
// start 10, which matches the last 40 tokens that evaluate_context then keeps.
void ContextEvaluator::reset(const PartialPrefix& prefix) {
  contexts_.clear();
  tokens_.clear();
  scores_.reset();
  in_flight_.reset();
  waiting_.reset();
  start_index_ = prefix.start_index;
  if (prefix.tokens.size() > max_positions_) start_index_ += prefix.tokens.size() - max_positions_;
}

void ContextEvaluator::evaluate_context(Lock& lock, ContextRequest request, const Logits& fresh,
                                        Instant started) {
  // Exactly one input per request.
  if (request.inputs.size() != 1) unequal(request.inputs.size(), 1);
  // Runs first so that a chunk the CPU side gave up on is not waited for.
  forget_dropped_chunk();
  const ContextInput& input = request.inputs[0];
  const PartialPrefix& prefix = *input.prefix;

  // Align the evaluated tokens with the prefix by their absolute starts.
  std::span<const TokenId> mine = tokens_;
  std::span<const TokenId> theirs = prefix.tokens;
  bool aligned = true;
  // Example: 30 tokens are evaluated from 0 and a prefix starts at 5. Five of ours are skipped,
  // and the remaining 25 must match the start of theirs. A prefix starting at 40 leaves skip 40 >
  // 30, so it is not aligned and starts over.
  if (start_index_ < prefix.start_index) {
    std::uint64_t skip = prefix.start_index - start_index_;
    aligned = mine.size() >= skip;
    if (aligned) mine = mine.subspan(skip);
  } else if (prefix.start_index < start_index_) {
    std::uint64_t skip = start_index_ - prefix.start_index;
    aligned = theirs.size() >= skip;
    if (aligned) theirs = theirs.subspan(skip);
  }
  bool extends = aligned && mine.size() <= theirs.size() &&
                 std::equal(mine.begin(), mine.end(), theirs.begin());
  std::span<const TokenId> new_tokens;
  // The limit counts all of tokens_, including those before the prefix's start. Example: 30
  // evaluated, and a prefix from 5 holding 40 tokens needs 15 more; 30 + 15 = 45 exceeds 40, so it
  // starts over.
  if (extends && tokens_.size() + (theirs.size() - mine.size()) <= max_positions_) {
    new_tokens = theirs.subspan(mine.size());
  } else {
    reset(prefix);
    // Keeps at most the last max_positions tokens; reset has already moved start_index_ to the
    // first of them.
    new_tokens =
        std::span<const TokenId>(prefix.tokens)
            .subspan(prefix.tokens.size() - std::min(prefix.tokens.size(), max_positions_));
  }

  if (new_tokens.empty()) {
    Logits scores = fresh;
    // A non-null `fresh` means a chunk has just completed the prefix. The time is measured from
    // the request's arrival, across all of its chunks.
    if (fresh) {
      CV_TRACE(kTarget, "Context evaluation of {} tokens took {} ms", prefix.tokens.size(),
               whole_ms(clock_.now() - started));
    } else {
      // A new request for what is already evaluated: it supersedes whatever
      // was still being evaluated for an older one.
      scores = scores_;
      in_flight_.reset();
      waiting_.reset();
    }
    // Without any evaluated token there are no scores to answer with.
    if (!scores || tokens_.empty()) return;
    WorkOutputs answer;
    // The answer carries the whole evaluated context, not only its last chunk.
    answer.push_back(CpuWorkOutput{contexts_, std::move(scores)});
    request.on_done(std::move(answer));
    return;
  }

  std::size_t take = std::min(new_tokens.size(), chunk_size_);
  // Parking applies only when the chunk in flight is a leading part of the new tokens. The older
  // waiting request is replaced and released unanswered.
  if (in_flight_ && in_flight_->size() <= new_tokens.size() &&
      std::equal(in_flight_->begin(), in_flight_->end(), new_tokens.begin())) {
    // The chunk being evaluated starts this prefix's new tokens too: the
    // newer request takes the older one's place and goes on from there.
    waiting_ = std::move(request);
    waiting_since_ = started;
    return;
  }
  // Any other case sends the first `take` new tokens. A chunk still in flight is superseded,
  // because send_chunk gives it a new id.
  std::vector<TokenId> chunk(new_tokens.begin(), new_tokens.begin() + take);
  std::int32_t language_id = input.language_id;
  send_chunk(lock, std::move(chunk), language_id, std::move(request), started);
}

void ContextEvaluator::send_chunk(Lock&, std::vector<TokenId> chunk, std::int32_t language_id,
                                  ContextRequest request, Instant started) {
  // The counter is process-wide, so ids never repeat across evaluators. Since it starts at 1, the
  // initial dropped_chunk_ of 0 matches no chunk.
  std::uint64_t id = g_next_chunk_id.fetch_add(1);
  in_flight_ = chunk;
  in_flight_id_ = id;
  waiting_ = std::move(request);
  waiting_since_ = started;

  CpuWorkItem item;
  // The CPU side receives the context and the token list evaluated so far, and extends them by
  // `chunk`.
  item.context = contexts_;
  item.tokens = std::move(chunk);
  item.prefix = std::make_shared<const PartialPrefix>(PartialPrefix{tokens_, start_index_});
  item.language_id = language_id;

  CpuRequest work;
  work.inputs.push_back(std::move(item));
  work.created = clock_.now();
  std::weak_ptr<ContextEvaluator> weak = weak_from_this();
  // on_done holds a strong reference, so the evaluator outlives a pending completion. The drop
  // callback and still_wanted hold only weak ones and do nothing once it is gone.
  work.on_done = OnDone([self = shared_from_this(),
                         id](WorkOutputs outputs) { self->complete_chunk(id, std::move(outputs)); },
                        [weak, id] {
                          if (auto self = weak.lock()) self->dropped_chunk_.store(id);
                        });
  work.still_wanted = [weak, id] {
    auto self = weak.lock();
    return self && self->chunk_wanted(id);
  };
  work.depth = 0;
  // A failed send is only logged.
  if (auto sent = cpu_requests_.send(std::move(work)); !sent) {
    CV_ERROR(kTarget, "CPU loop dead");
  }
}

bool ContextEvaluator::chunk_wanted(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  // Becomes false once a newer chunk replaces this one or the state is reset, so the CPU side can
  // skip stale work.
  return in_flight_ && in_flight_id_ == id;
}

void ContextEvaluator::complete_chunk(std::uint64_t id, WorkOutputs outputs) {
  // The outputs are checked before the lock is taken; a wrong count or a missing output panics.
  if (outputs.size() != 1) unequal(outputs.size(), 1);
  if (!outputs[0]) panic_support::panic("a context chunk came back without its output");
  Lock lock(mutex_);
  // A late answer for a superseded chunk is ignored entirely, so neither tokens nor scores change.
  if (!in_flight_ || in_flight_id_ != id) return;  // superseded meanwhile
  contexts_ = std::move(outputs[0]->context);
  tokens_.insert(tokens_.end(), in_flight_->begin(), in_flight_->end());
  in_flight_.reset();
  std::size_t covered = 0;
  for (const auto& piece : contexts_) covered += piece.tokens.size();
  // Every evaluated token must be covered by exactly one context piece.
  if (covered != tokens_.size()) unequal(covered, tokens_.size());
  scores_ = std::move(outputs[0]->logits);
  if (!waiting_) return;
  ContextRequest request = std::move(*waiting_);
  waiting_.reset();
  // Called with the lock still held. waiting_since_ carries the original arrival time, so the
  // trace covers the whole prefix.
  evaluate_context(lock, std::move(request), scores_, waiting_since_);
}

Error context_evaluator_loop(const ContextReceiver& receiver, ContextEvaluator& evaluator) {
  for (;;) {
    auto received = receiver.recv();
    if (!received) return Error(ErrorKind::RecvError);
    ContextRequest request = std::move(*received);
    // A request no longer wanted is dropped unanswered.
    if (!wanted(request)) continue;
    // Prefixes typed over before the evaluator got to them are skipped.
    for (;;) {
      auto more = receiver.try_recv();
      if (!more) break;
      // Only the newest wanted request survives. Unwanted ones and those replaced here are
      // released unanswered.
      if (wanted(*more)) request = std::move(*more);
    }
    evaluator.submit(std::move(request));
  }
}

void context_forwarder_thread(ContextReceiver receiver, CpuSender cpu_requests,
                              const HParams& hparams, std::size_t max_positions) {
  // Chunks are as large as the model's max_simul_tokens, timed by the monotonic clock.
  auto evaluator =
      ContextEvaluator::create(std::move(cpu_requests), hparams.max_simul_tokens, max_positions);
  Error error = context_evaluator_loop(receiver, *evaluator);
  CV_ERROR(kTarget, "forwarder exiting: {}", error.debug());
}

std::thread start_context_forwarder(ContextReceiver receiver, CpuSender cpu_requests,
                                    const HParams& hparams, std::size_t max_positions) {
  // The receiver is held through a shared_ptr in the lambda and moved out when the thread runs.
  auto rx = std::make_shared<ContextReceiver>(std::move(receiver));
  return panic_support::start_named_thread(
      "orvel-forwarder", [rx, tx = std::move(cpu_requests), hparams, max_positions]() mutable {
        context_forwarder_thread(std::move(*rx), std::move(tx), hparams, max_positions);
      });
}

}  // namespace cpu_model::user_thread

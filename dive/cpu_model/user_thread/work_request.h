#pragma once
// The records that carry work from the user thread and the context evaluator
// to the CPU side and bring results back. A request carries its own completion
// callback and its own test of whether it is still wanted, so the CPU side
// needs to know nothing about its producers.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/async_world/channel.h"
#include "dive/cpu_model/context_piece.h"
#include "dive/cpu_model/user_thread/clock.h"
#include "dive/cpu_model/user_thread/partial_prefix.h"
#include "dive/cpu_model_error/error.h"

namespace cpu_model::user_thread {

// One work item for the CPU worker: a beam to advance by its last token, or a
// chunk of a query prefix of at most 16 tokens.
struct CpuWorkItem {
  // The evaluated context of every token before `tokens`.
  std::vector<ContextPiece> context;
  std::vector<TokenId> tokens;
  // Identifies the work when the result comes back; the CPU worker does not read it.
  std::shared_ptr<const PartialPrefix> prefix;
  std::int32_t language_id = 0;
};

// The prefix of a fresh query, for the context evaluator.
struct ContextInput {
  std::vector<TokenId> tokens;
  // The same tokens with the prefix's start index.
  std::shared_ptr<const PartialPrefix> prefix;
  std::int32_t language_id = 0;
};

using Logits = std::shared_ptr<const std::vector<float>>;

// The result for one input.
struct CpuWorkOutput {
  // The input's context followed by one new piece covering its own tokens.
  std::vector<ContextPiece> context;
  // Scores of the token after the input's last token, one per vocabulary entry.
  Logits logits;
};

// An output as the user thread keeps it.
struct StepResult {
  std::vector<ContextPiece> contexts;
  Logits logits;
  // The best unconstrained candidates (token indices, values; highest first),
  // filled by the beam search step the first time it uses the result.
  std::optional<std::pair<std::vector<std::uint64_t>, std::vector<float>>> top;
  std::shared_ptr<const PartialPrefix> prefix;
};

// One entry per input, in input order; an absent entry was not computed.
using WorkOutputs = std::vector<std::optional<CpuWorkOutput>>;

// A request's one-shot completion callback. Besides the completion it may
// carry a drop action, which runs when the callback is destroyed without
// having been called (the request was given up, its CPU call failed, or the
// CPU side went away), so that a producer can clear whatever marks the work as
// in flight. The drop action runs on the thread that drops the request and
// must neither panic nor wait for a lock its producer may hold while sending.
class OnDone {
 public:
  using Done = std::move_only_function<void(WorkOutputs)>;
  using Dropped = std::move_only_function<void()>;

  OnDone() = default;
  explicit OnDone(Done done, Dropped dropped = nullptr)
      : done_(std::move(done)), dropped_(std::move(dropped)) {}
  OnDone(OnDone&& other) noexcept
      : done_(std::exchange(other.done_, nullptr)),
        dropped_(std::exchange(other.dropped_, nullptr)) {}
  OnDone& operator=(OnDone&& other) noexcept;
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;
  ~OnDone() { drop(); }

  // Hands the outputs over; a second call stops the thread.
  void operator()(WorkOutputs outputs);
  // True until it has been called (or moved from).
  explicit operator bool() const { return static_cast<bool>(done_); }

 private:
  void drop() noexcept;

  Done done_;
  Dropped dropped_;
};

// Whether the producer still wants a request; callable from any thread.
using StillWanted = std::function<bool()>;

template <class Input>
struct WorkRequest {
  // Never empty: one CpuWorkItem per beam, or one chunk; one ContextInput on
  // the context evaluator's channel.
  std::vector<Input> inputs;
  // Taken when the request is sent.
  Instant created{};
  OnDone on_done;
  StillWanted still_wanted;
  // Tokens the producer's beams already reach past its query prefix (0 for context).
  std::uint64_t depth = 0;
};

using CpuRequest = WorkRequest<CpuWorkItem>;
using ContextRequest = WorkRequest<ContextInput>;

// The CPU channel (to the query scheduler) and the context channel (to the
// context evaluator): unbounded, any number of senders, one receiver.
using CpuSender = async_world::Sender<CpuRequest>;
using CpuReceiver = async_world::Receiver<CpuRequest>;
using ContextSender = async_world::Sender<ContextRequest>;
using ContextReceiver = async_world::Receiver<ContextRequest>;

inline std::pair<CpuSender, CpuReceiver> cpu_channel() {
  return async_world::unbounded_channel<CpuRequest>();
}
inline std::pair<ContextSender, ContextReceiver> context_channel() {
  return async_world::unbounded_channel<ContextRequest>();
}

// The CPU worker as the scheduler calls it: the items of one batch, in batch
// order (never empty) -> one output per item in the same order, or the engine
// error of the call. Called on the scheduler's thread, one call at a time.
using CpuCallResult = std::expected<std::vector<CpuWorkOutput>, Error>;
using CpuWorkerFn = std::move_only_function<CpuCallResult(std::vector<const CpuWorkItem*>)>;

// A producer's query epoch: a shared counter that every request advances, so
// that each request sent gives up all that were sent before it.
class QueryEpoch {
 public:
  QueryEpoch() : counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  // Advances the counter and returns the new request's predicate: true while
  // no later request has been made.
  StillWanted advance() const;
  std::uint64_t current() const { return counter_->load(); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Entry i of `outputs`, when present, becomes a result with the output's
// context and scores and the i-th prefix; absent entries give nothing. A
// length other than the prefixes' stops the thread.
std::vector<StepResult> to_step_results(
    WorkOutputs outputs, std::span<const std::shared_ptr<const PartialPrefix>> prefixes);

}  // namespace cpu_model::user_thread

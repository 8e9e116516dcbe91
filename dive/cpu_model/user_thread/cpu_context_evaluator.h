#pragma once
// The context evaluator, on the thread "orvel-forwarder": before a query's
// search starts, the model reads the query's whole prefix. The evaluator
// keeps the evaluated context of the latest prefix, sends only the tokens
// still missing to the CPU side in chunks of at most `max_simul_tokens`, one
// chunk at a time, and answers a request once its whole prefix is evaluated.
//
// A prefix that extends the evaluated tokens costs only the new tokens; any
// other prefix starts over from its first token. Evaluated tokens are never
// allowed to grow past `max_positions`: a prefix that would take them there
// starts over too (cut to its last `max_positions` tokens when it is itself
// longer), so that a search on top of the context always fits the attention
// caches.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dive/cpu_model/attention.h"
#include "dive/cpu_model/model.h"
#include "dive/cpu_model/user_thread/clock.h"
#include "dive/cpu_model/user_thread/work_request.h"
#include "dive/cpu_model_error/error.h"

namespace cpu_model::user_thread {

// The most tokens a search adds past its prefix; the evaluated context leaves
// room for them in the attention caches.
inline constexpr std::size_t kSearchReserve = 16;
inline constexpr std::size_t kDefaultMaxContextPositions = kMaxPositions - kSearchReserve;

// The state of the one evaluator, shared by its thread and the completions of
// its chunks (on "cpu-thread") behind one lock.
class ContextEvaluator : public std::enable_shared_from_this<ContextEvaluator> {
 public:
  // chunk_size: the model's max_simul_tokens; max_positions: the most tokens
  // the evaluated context may cover.
  static std::shared_ptr<ContextEvaluator> create(
      CpuSender cpu_requests, std::size_t chunk_size,
      std::size_t max_positions = kDefaultMaxContextPositions, Clock& clock = monotonic_clock());

  // Advances the request by at most one chunk, or answers it (steps 2 to 5 of
  // a received request: the loop calls it for the newest wanted one).
  void submit(ContextRequest request);

  // What the state holds now, for tests and logs.
  struct Snapshot {
    std::vector<TokenId> tokens;
    std::uint64_t start_index = 0;
    std::size_t context_tokens = 0;
    std::optional<std::vector<TokenId>> in_flight;
    bool has_scores = false;
    bool waiting = false;
  };
  Snapshot snapshot() const;

  ContextEvaluator(CpuSender cpu_requests, std::size_t chunk_size, std::size_t max_positions,
                   Clock& clock);

 private:
  using Lock = std::unique_lock<std::mutex>;

  void evaluate_context(Lock& lock, ContextRequest request, const Logits& fresh, Instant started);
  void send_chunk(Lock& lock, std::vector<TokenId> chunk, std::int32_t language_id,
                  ContextRequest request, Instant started);
  void complete_chunk(std::uint64_t id, WorkOutputs outputs);
  bool chunk_wanted(std::uint64_t id) const;
  void forget_dropped_chunk();
  void reset(const PartialPrefix& prefix);

  mutable std::mutex mutex_;
  CpuSender cpu_requests_;
  // The evaluated keys and values of `tokens_`.
  std::vector<ContextPiece> contexts_;
  std::vector<TokenId> tokens_;
  std::uint64_t start_index_ = 0;
  // The scores after the last of `tokens_`, so that a prefix already
  // evaluated is answered without evaluating anything.
  Logits scores_;
  // The chunk being evaluated, its identifier, and the request it serves.
  std::optional<std::vector<TokenId>> in_flight_;
  std::uint64_t in_flight_id_ = 0;
  std::optional<ContextRequest> waiting_;
  Instant waiting_since_{};
  // A chunk whose request the CPU side gave up without an answer (a failed
  // call, a closed channel): set without the lock, cleared under it.
  std::atomic<std::uint64_t> dropped_chunk_{0};
  std::size_t chunk_size_;
  std::size_t max_positions_;
  Clock& clock_;
};

// Receives context requests until the channel has no sender left, then
// returns RecvError. Of the requests queued at once only the newest wanted
// one goes on; the others are dropped unanswered.
Error context_evaluator_loop(const ContextReceiver& receiver, ContextEvaluator& evaluator);

// The body of "orvel-forwarder": builds the state around the CPU channel's
// sender and runs the loop; logs "forwarder exiting: " with the error when it ends.
void context_forwarder_thread(ContextReceiver receiver, CpuSender cpu_requests,
                              const HParams& hparams,
                              std::size_t max_positions = kDefaultMaxContextPositions);

// Starts the thread "orvel-forwarder".
std::thread start_context_forwarder(ContextReceiver receiver, CpuSender cpu_requests,
                                    const HParams& hparams,
                                    std::size_t max_positions = kDefaultMaxContextPositions);

}  // namespace cpu_model::user_thread

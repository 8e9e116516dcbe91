#pragma once
// The user thread: the engine side of completion. One record for the whole
// engine link holds the query the completion client last sent, the beams of
// the search that continues it and the prediction tree built from their
// expansions. Each step sends the tree to the client and one work request to
// the CPU side; when the answer comes back the beams are expanded and the
// next step runs. It is no thread of its own: the driver and the CPU-side
// threads that finish its work take turns on its lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dive/cpu_model/user_thread/clock.h"
#include "dive/cpu_model/user_thread/messages.h"
#include "dive/cpu_model/user_thread/search_state.h"
#include "dive/cpu_model/user_thread/work_request.h"
#include "dive/cpu_model_error/error.h"

namespace cpu_model::user_thread {

// Hands a tree to the completion client; SendError when it no longer listens.
using InformSink = std::function<std::expected<void, Error>(Tagged<Inform>)>;

struct UserThreadConfig {
  CpuSender cpu_requests;
  ContextSender context_requests;
  InformSink inform_sink;
  // The loaded model's language names; a name's index is its language id.
  std::shared_ptr<const std::vector<std::string>> languages;
  // Prefix tokens a query keeps.
  std::uint64_t context_length = 200;
  // Beams kept after each step (at least 1).
  std::uint64_t beam_count = 1;
  // No request once the beams are this many tokens past the query prefix.
  std::uint64_t max_generated = 16;
};

// The most result lists the history keeps.
inline constexpr std::size_t kHistoryLength = 300;

class UserThread : public std::enable_shared_from_this<UserThread> {
 public:
  static std::shared_ptr<UserThread> create(UserThreadConfig config,
                                            Clock& clock = monotonic_clock());
  UserThread(UserThreadConfig config, Clock& clock);

  // The fields below are read and written only while the record is locked.
  struct Fields {
    UserState state;
    // Every result list that changed the beams, oldest first.
    std::deque<std::vector<StepResult>> history;
    // When the latest query arrived.
    Instant last_query{};
    // Set when delivering a tree failed; never cleared.
    bool closed = false;
  };

  // The record locked. Releasing it first applies the results that arrived
  // while it was held (see receive_update), so that none of them is lost.
  class Locked {
   public:
    Locked(Locked&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked();
    Fields* operator->() const { return &record_->fields_; }
    Fields& operator*() const { return record_->fields_; }
    UserThread& record() const { return *record_; }

   private:
    friend class UserThread;
    explicit Locked(UserThread* record) : record_(record) {}
    UserThread* record_;
  };

  // Waits for the lock (the driver's way).
  Locked lock();
  // Takes the lock only when it is free (the CPU side's way).
  std::optional<Locked> try_lock();

  const UserThreadConfig& config() const { return config_; }
  Clock& clock() const { return clock_; }
  // Requests sent so far; each request's still_wanted holds while it is the latest.
  std::uint64_t query_epoch() const { return epoch_.current(); }

 private:
  friend void user_query_step(const Locked& locked, std::shared_ptr<UserThread> handle);
  friend void receive_update(std::shared_ptr<UserThread> handle,
                             const std::vector<std::shared_ptr<const PartialPrefix>>& prefixes,
                             const StillWanted& still_wanted, WorkOutputs outputs);

  void release();
  // Applies the deferred results while the lock is held.
  void drain_inbox();

  UserThreadConfig config_;
  Clock& clock_;
  QueryEpoch epoch_;
  std::mutex mutex_;
  Fields fields_;
  // Results of the current request that found the lock taken; the holder
  // applies them before it lets the lock go.
  std::mutex inbox_mutex_;
  std::vector<std::vector<StepResult>> inbox_;
};

// One step: the tree to the client from the second generated token on, then
// the next work request (the prefix to the context evaluator for a fresh
// query, one one-token item per beam otherwise), unless the beams are
// `max_generated` tokens past the prefix.
void user_query_step(const UserThread::Locked& locked, std::shared_ptr<UserThread> handle);

// The completion of every request the user thread sends, on the thread that
// finished the work: the outputs become results that are applied at once when
// the record is free. When it is not, the results of the latest request wait
// for the holder to apply them, and older ones are dropped with a warning.
void receive_update(std::shared_ptr<UserThread> handle,
                    const std::vector<std::shared_ptr<const PartialPrefix>>& prefixes,
                    const StillWanted& still_wanted, WorkOutputs outputs);

// Applies results: when they change the beams (and the link is open) they are
// kept in the history and the next step runs.
void apply_update(const UserThread::Locked& locked, std::vector<StepResult> results,
                  std::shared_ptr<UserThread> handle);

// Pairs every beam with the first result that evaluated exactly its tokens,
// expands the pairs side by side on the pool and keeps the best `beam_count`
// new beams. False, with nothing changed, when no beam found a result or no
// expansion gave a candidate. Selections the steps compute are cached in the
// results themselves.
bool apply_step_results(UserState& state, std::vector<StepResult>& results);

// The evaluated positions of a context.
std::size_t context_positions(const std::vector<ContextPiece>& contexts);

}  // namespace cpu_model::user_thread

#include "base/pool/pool.h"

#include <immintrin.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace pool {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a helper that ran out of pieces keeps looking for the next region
// before it hands its thread back to oneTBB (which soon puts it to sleep).
// A forward pass opens a region every few tens of microseconds, and the
// engine starts its next pass within a millisecond or two; waking a sleeping
// thread takes longer than a small region lasts.
constexpr auto kLinger = std::chrono::microseconds(1500);

// Pauses between two yields of a lingering helper: some tens of
// microseconds.
constexpr int kPausesPerYield = 1024;

// A region's claim word: generation, piece count and next unclaimed piece.
constexpr int kIndexBits = 20;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
constexpr std::size_t kMaxPieces = kIndexMask;

constexpr std::uint64_t claim_word(std::uint64_t generation, std::uint64_t pieces,
                                   std::uint64_t next) {
  return generation << (2 * kIndexBits) | pieces << kIndexBits | next;
}
constexpr std::uint64_t pieces_of(std::uint64_t word) {
  return (word >> kIndexBits) & kIndexMask;
}
constexpr std::uint64_t next_of(std::uint64_t word) {
  return word & kIndexMask;
}

// One call of parallel_for as the helpers see it. Records are static and
// reused, so a helper never holds a pointer that could dangle: it may only
// run a piece it claimed through the claim word, whose generation tells one
// call from the next, and the caller does not let the record go before every
// claimed piece is done.
struct Region {
  std::atomic<std::uint64_t> claim{0};
  std::atomic<std::uint32_t> done{0};
  std::atomic<bool> owned{false};
  // Written by the owner before the claim word publishes them.
  std::size_t n = 0;
  std::size_t grain = 1;
  const RangeBody* body = nullptr;
  std::mutex error_lock;
  std::exception_ptr error;

  // Claims the next piece; false when none is left.
  bool try_claim(std::uint64_t& word, std::size_t& piece) {
    word = claim.load(std::memory_order_acquire);
    for (;;) {
      if (next_of(word) >= pieces_of(word)) return false;
      if (claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        piece = next_of(word);
        return true;
      }
    }
  }

  void finish(std::uint32_t count, std::uint32_t pieces) {
    if (done.fetch_add(count, std::memory_order_acq_rel) + count == pieces) done.notify_all();
  }

  // Runs one claimed piece. A failure keeps the first exception and skips
  // every piece not yet claimed.
  void run(std::uint64_t word, std::size_t piece) {
    const auto pieces = static_cast<std::uint32_t>(pieces_of(word));
    const std::size_t begin = piece * grain;
    const std::size_t end = std::min(n, begin + grain);
    try {
      (*body)(begin, end);
    } catch (...) {
      {
        std::lock_guard lock(error_lock);
        if (!error) error = std::current_exception();
      }
      std::uint64_t current = claim.load(std::memory_order_acquire);
      while (next_of(current) < pieces_of(current) &&
             (current >> (2 * kIndexBits)) == (word >> (2 * kIndexBits))) {
        const std::uint64_t skipped = pieces_of(current) - next_of(current);
        if (claim.compare_exchange_weak(current, current + skipped, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
          finish(static_cast<std::uint32_t>(skipped), pieces);
          break;
        }
      }
    }
    finish(1, pieces);
  }

  // Claims and runs pieces until none is left; true when it ran any.
  bool work() {
    bool ran = false;
    std::uint64_t word = 0;
    std::size_t piece = 0;
    while (try_claim(word, piece)) {
      run(word, piece);
      ran = true;
    }
    return ran;
  }

  // Waits for the pieces that other threads still run: briefly by spinning,
  // since a running piece ends within microseconds, then asleep.
  void wait(std::uint32_t pieces) {
    for (int spin = 0; spin < 4000; ++spin) {
      if (done.load(std::memory_order_acquire) == pieces) return;
      _mm_pause();
    }
    for (;;) {
      const std::uint32_t seen = done.load(std::memory_order_acquire);
      if (seen == pieces) return;
      done.wait(seen, std::memory_order_acquire);
    }
  }
};

// The records, never destroyed: a helper may still look at them while the
// process ends.
constexpr std::size_t kRegions = 16;
std::array<Region, kRegions>& regions() {
  static auto* records = new std::array<Region, kRegions>;
  return *records;
}
std::atomic<std::uint64_t> g_generation{0};
// Helpers alive or enqueued.
std::atomic<int> g_helpers{0};

// The arena the helpers run in. Callers stay outside it, so every worker
// thread can host a helper.
tbb::task_arena& arena() {
  static tbb::task_arena* a = [] {
    auto* created = new tbb::task_arena(std::max(1, tbb::info::default_concurrency() - 1), 0);
    created->initialize();
    return created;
  }();
  return *a;
}

// Work handed to run_aside, for whichever pool thread gets to it first.
struct Aside {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::atomic<std::size_t> waiting{0};
};
Aside& aside() {
  static auto* queue = new Aside;
  return *queue;
}

// Runs one task handed aside; true when there was one.
bool run_one_aside() {
  Aside& pending = aside();
  if (pending.waiting.load(std::memory_order_acquire) == 0) return false;
  std::function<void()> fn;
  {
    std::lock_guard lock(pending.mutex);
    if (pending.queue.empty()) return false;
    fn = std::move(pending.queue.front());
    pending.queue.pop_front();
    pending.waiting.fetch_sub(1, std::memory_order_release);
  }
  fn();
  return true;
}

// Runs a piece of any open region; true when it ran one.
bool help_once() {
  bool ran = false;
  for (Region& region : regions()) ran = region.work() || ran;
  return ran;
}

// A helper: runs pieces of every open region, and lingers a little after the
// last one before it gives its thread back.
void helper_loop() {
  auto idle_since = SteadyClock::now();
  for (;;) {
    if (help_once() || run_one_aside()) {
      idle_since = SteadyClock::now();
      continue;
    }
    // Spinning, but yielding the core now and then: a thread the system
    // wants to run here (the editor, or whoever waits for the engine's
    // answer) gets it soon instead of after a time slice. Between yields the
    // helper watches for new work at every pause: a yield is a system call,
    // and a helper inside one when a region opens starts its pieces late.
    if (SteadyClock::now() - idle_since <= kLinger) {
      const std::uint64_t seen = g_generation.load(std::memory_order_relaxed);
      int pauses = 0;
      while (pauses < kPausesPerYield && g_generation.load(std::memory_order_relaxed) == seen &&
             aside().waiting.load(std::memory_order_relaxed) == 0) {
        _mm_pause();
        ++pauses;
      }
      if (pauses == kPausesPerYield) std::this_thread::yield();
      continue;
    }
    // Leaving: a caller that publishes a region from now on counts one
    // helper less and enqueues a new one; a region published just before is
    // seen by the last look below.
    g_helpers.fetch_sub(1, std::memory_order_seq_cst);
    if (!help_once()) return;
    g_helpers.fetch_add(1, std::memory_order_seq_cst);
    idle_since = SteadyClock::now();
  }
}

Region* acquire_region() {
  for (Region& region : regions()) {
    bool expected = false;
    if (!region.owned.load(std::memory_order_relaxed) &&
        region.owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return &region;
    }
  }
  return nullptr;
}

void run_serially(std::size_t n, std::size_t grain, const RangeBody& body) {
  for (std::size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
}

}  // namespace

void parallel_for(std::size_t n, std::size_t grain, const RangeBody& body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t pieces = (n + grain - 1) / grain;
  const std::size_t threads = thread_count();
  if (pieces == 1 || threads == 1) {
    // No hand-off for work the caller does anyway.
    run_serially(n, grain, body);
    return;
  }
  if (pieces > kMaxPieces) {
    // More pieces than a claim word counts: in turns of as many as it does.
    const std::size_t span = kMaxPieces * grain;
    for (std::size_t from = 0; from < n; from += span) {
      const std::size_t len = std::min(span, n - from);
      parallel_for(len, grain, [&](std::size_t b, std::size_t e) { body(from + b, from + e); });
    }
    return;
  }
  Region* region = acquire_region();
  if (region == nullptr) {
    // Every record is taken (deeply nested calls): the caller does it all.
    run_serially(n, grain, body);
    return;
  }
  region->n = n;
  region->grain = grain;
  region->body = &body;
  region->error = nullptr;
  region->done.store(0, std::memory_order_relaxed);
  const std::uint64_t generation = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  region->claim.store(claim_word(generation & ((std::uint64_t{1} << 24) - 1), pieces, 0),
                      std::memory_order_seq_cst);

  // Enough helpers for the pieces, within the pool's limit.
  const int wanted = static_cast<int>(std::min(threads - 1, pieces - 1));
  int alive = g_helpers.load(std::memory_order_seq_cst);
  while (alive < wanted) {
    if (g_helpers.compare_exchange_weak(alive, alive + 1, std::memory_order_seq_cst)) {
      arena().enqueue([] { helper_loop(); });
      ++alive;
    }
  }

  region->work();
  region->wait(static_cast<std::uint32_t>(pieces));
  std::exception_ptr error = std::exchange(region->error, nullptr);
  region->owned.store(false, std::memory_order_release);
  if (error) std::rethrow_exception(error);
}

bool run_aside(std::function<void()> fn) {
  if (thread_count() == 1) return false;
  {
    Aside& pending = aside();
    std::lock_guard lock(pending.mutex);
    pending.queue.push_back(std::move(fn));
    pending.waiting.fetch_add(1, std::memory_order_release);
  }
  // A lingering helper takes it between pieces; otherwise a oneTBB worker.
  arena().enqueue([] { run_one_aside(); });
  return true;
}

std::size_t thread_count() {
  return static_cast<std::size_t>(std::max(1, static_cast<int>(tbb::global_control::active_value(
                                                  tbb::global_control::max_allowed_parallelism))));
}

ThreadLimit::ThreadLimit(std::size_t threads)
    : control_(new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                       std::max<std::size_t>(threads, 1))) {}

ThreadLimit::~ThreadLimit() {
  delete static_cast<tbb::global_control*>(control_);
}

}  // namespace pool

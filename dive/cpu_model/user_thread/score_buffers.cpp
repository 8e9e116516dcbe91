/*
 * Keeps let-go score lists in one process-wide store, guarded by its mutex and capped at
 * kKeptScoreBytes counted by capacity, and hands them out only to requests of the exact same size.
 * take_score_list pulls a matching kept list or makes a fresh one. share_score_list wraps a list
 * so that its last holder returns it through keep. prepare_score_lists counts the kept and
 * in-progress lists of a size and makes the shortfall on pool threads, which also add them through
 * keep; only one size is prepared at a time.
 */
#include "dive/cpu_model/user_thread/score_buffers.h"

#include <mutex>

#include "base/platform/memory.h"
#include "base/pool/pool.h"

namespace cpu_model::user_thread {
namespace {

struct Kept {
  std::mutex mutex;
  std::vector<std::vector<float>> lists;
  // Capacity bytes of the lists in `lists`, the figure the cap is checked against.
  std::size_t bytes = 0;
  // Lists being made aside, and their size.
  std::size_t preparing = 0;
  // Meaningful only while preparing > 0; a request for another size is refused until then.
  std::size_t preparing_size = 0;
};

// Never destroyed: lists may be let go while the process ends.
Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

void keep(std::vector<float>&& list) {
  const std::size_t bytes = list.capacity() * sizeof(float);
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  // A list too big for the remaining room is not kept; it is freed when this function returns.
  if (bytes == 0 || k.bytes + bytes > kKeptScoreBytes) return;  // freed on return
  k.bytes += bytes;
  k.lists.push_back(std::move(list));
}

// A list of n zeros whose pages were put in memory in one step rather than
// one fault at a time.
std::vector<float> fresh_list(std::size_t n) {
  std::vector<float> list;
  list.reserve(n);
  // Pages are brought in while the list is still empty, so the resize below writes zeros into
  // memory that is already present.
  platform::populate_pages(list.data(), n * sizeof(float));
  list.resize(n);
  return list;
}

}  // namespace

std::vector<float> take_score_list(std::size_t n) {
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    for (std::size_t i = k.lists.size(); i-- > 0;) {
      if (k.lists[i].size() != n) continue;
      std::vector<float> list = std::move(k.lists[i]);
      // The last list is moved into the emptied slot, so removal is constant time and the order of
      // `lists` is not kept.
      k.lists[i] = std::move(k.lists.back());
      k.lists.pop_back();
      k.bytes -= list.capacity() * sizeof(float);
      return list;
    }
  }
  return fresh_list(n);
}

void prepare_score_lists(std::size_t n, std::size_t count) {
  Kept& k = kept();
  std::size_t missing = 0;
  {
    std::lock_guard lock(k.mutex);
    std::size_t ready = 0;
    for (const auto& list : k.lists) ready += list.size() == n ? 1 : 0;
    // Example: count 3, one kept list of size n and one being made for n gives ready 2, so missing
    // is 1.
    if (k.preparing_size == n) ready += k.preparing;
    if (ready >= count || (k.preparing > 0 && k.preparing_size != n)) return;
    missing = count - ready;
    if (k.bytes + missing * n * sizeof(float) > kKeptScoreBytes) return;
    k.preparing += missing;
    k.preparing_size = n;
  }
  for (std::size_t i = 0; i < missing; ++i) {
    const bool aside = pool::run_aside([n] {
      std::vector<float> list = fresh_list(n);
      Kept& store = kept();
      {
        std::lock_guard lock(store.mutex);
        // The count drops before keep, so the list stops being counted whether or not keep takes
        // it.
        --store.preparing;
      }
      keep(std::move(list));
    });
    if (!aside) {
      std::lock_guard lock(k.mutex);
      // The i lists already scheduled will decrement the count themselves; only the ones never
      // scheduled are taken back here.
      k.preparing -= missing - i;
      return;
    }
  }
}

Logits share_score_list(std::vector<float> list) {
  auto* owned = new std::vector<float>(std::move(list));
  return Logits(owned, [](const std::vector<float>* done) {
    // Made non-const by share_score_list; nobody else holds it any more.
    auto* writable = const_cast<std::vector<float>*>(done);
    keep(std::move(*writable));
    delete writable;
  });
}

void drop_kept_score_lists() {
  // Declared before the lock, so the lists are freed after the mutex is released.
  std::vector<std::vector<float>> dropped;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  dropped.swap(k.lists);
  k.bytes = 0;
}

std::size_t kept_score_lists(std::size_t n) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  std::size_t count = 0;
  for (const auto& list : k.lists) count += list.size() == n ? 1 : 0;
  return count;
}

}  // namespace cpu_model::user_thread

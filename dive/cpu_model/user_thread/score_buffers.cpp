#include "dive/cpu_model/user_thread/score_buffers.h"

#include <mutex>

namespace cpu_model::user_thread {
namespace {

struct Kept {
  std::mutex mutex;
  std::vector<std::vector<float>> lists;
  std::size_t bytes = 0;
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
  if (bytes == 0 || k.bytes + bytes > kKeptScoreBytes) return;  // freed on return
  k.bytes += bytes;
  k.lists.push_back(std::move(list));
}

}  // namespace

std::vector<float> take_score_list(std::size_t n) {
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    for (std::size_t i = k.lists.size(); i-- > 0;) {
      if (k.lists[i].size() != n) continue;
      std::vector<float> list = std::move(k.lists[i]);
      k.lists[i] = std::move(k.lists.back());
      k.lists.pop_back();
      k.bytes -= list.capacity() * sizeof(float);
      return list;
    }
  }
  return std::vector<float>(n);
}

Logits share_score_list(std::vector<float> list) {
  auto* owned = new std::vector<float>(std::move(list));
  return Logits(owned, [](const std::vector<float>* done) {
    // Made non-const by share_score_list; nobody else holds it any more.
    auto* list = const_cast<std::vector<float>*>(done);
    keep(std::move(*list));
    delete list;
  });
}

std::size_t kept_score_lists() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return k.lists.size();
}

}  // namespace cpu_model::user_thread

/*
 * Keeps two generations of word-to-ids entries. A lookup tries the current generation, then the
 * previous one, and promotes a hit from the previous one. insert() turns the current generation
 * into the previous one once its estimated bytes would pass the limit.
 */
#include "dive/orvel/word_cache.h"

namespace orvel {

// A 5-byte word with 2 ids costs 5 + 8 + 96 = 109.
size_t WordCache::entry_bytes(size_t word_bytes, size_t id_count) {
  // Key and id storage plus a rough allowance for the node, the two heap
  // blocks and the bucket.
  return word_bytes + id_count * sizeof(uint32_t) + 96;
}

bool WordCache::append_to(std::string_view word, std::vector<uint32_t>& out) {
  if (auto it = current_.entries.find(word); it != current_.entries.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }
  auto it = previous_.entries.find(word);
  if (it == previous_.entries.end()) return false;
  out.insert(out.end(), it->second.begin(), it->second.end());
  // The extracted node holds the key and ids alive while insert() copies them. The previous
  // generation's count drops by the same estimate it was charged.
  auto node = previous_.entries.extract(it);
  previous_.bytes -= entry_bytes(node.key().size(), node.mapped().size());
  // This insert may itself roll the generations over; the promoted entry is safe because it is
  // already out of the previous map.
  insert(node.key(), node.mapped());
  return true;
}

void WordCache::insert(std::string_view word, std::span<const uint32_t> ids) {
  if (word.size() > kMaxWordBytes) return;
  size_t cost = entry_bytes(word.size(), ids.size());
  // Because of the non-empty check, an entry costlier than the whole limit still goes in, alone,
  // without a rollover.
  if (current_.bytes + cost > generation_bytes_ && !current_.entries.empty()) {
    previous_ = std::move(current_);
    current_ = Generation{};
  }
  auto [it, inserted] = current_.entries.try_emplace(std::string(word),
                                                     std::vector<uint32_t>(ids.begin(), ids.end()));
  // A duplicate word keeps its old ids and adds no bytes.
  if (inserted) current_.bytes += cost;
}

bool WordCache::contains(std::string_view word) const {
  return current_.entries.contains(word) || previous_.entries.contains(word);
}

}  // namespace orvel

#pragma once
// The per-instance cache of word ids. Encoding a word by BPE costs far more
// than a lookup, and code repeats its words, so every instance keeps what it
// has encoded. The cache is bounded: it keeps two generations, each limited by
// an estimate of its memory; when the current one is full it becomes the old
// one and the previous old one is dropped. A hit in the old generation moves
// the entry to the current one, so words in use survive a turnover. Words
// longer than kMaxWordBytes are never cached, so one odd input cannot pin
// megabytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dive/orvel/string_hash.h"

namespace orvel {

class WordCache {
 public:
  static constexpr size_t kDefaultGenerationBytes = size_t{4} << 20;
  static constexpr size_t kMaxWordBytes = 256;

  WordCache() = default;
  explicit WordCache(size_t generation_bytes) : generation_bytes_(generation_bytes) {}

  // Appends the cached ids of `word` to `out`; false when it is not cached.
  bool append_to(std::string_view word, std::vector<uint32_t>& out);
  // Caches the ids of `word` (a no-op for words longer than kMaxWordBytes).
  void insert(std::string_view word, std::span<const uint32_t> ids);

  bool contains(std::string_view word) const;
  // Entries in both generations.
  size_t size() const { return current_.entries.size() + previous_.entries.size(); }
  // The estimated memory of both generations, never above twice the generation limit.
  size_t bytes() const { return current_.bytes + previous_.bytes; }
  size_t generation_bytes() const { return generation_bytes_; }

 private:
  struct Generation {
    std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> entries;
    size_t bytes = 0;
  };
  static size_t entry_bytes(size_t word_bytes, size_t id_count);

  size_t generation_bytes_ = kDefaultGenerationBytes;
  Generation current_;
  Generation previous_;
};

}  // namespace orvel

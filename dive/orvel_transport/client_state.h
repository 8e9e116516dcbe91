#pragma once
// The completion client's cache: the prefixes the editor recently asked
// about, each with the tree the engine has expanded for it so far.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dive/orvel_transport/token_tree.h"

namespace orvel_transport {

inline constexpr const char* kStateTarget = "orvel_transport::client_state::state";

struct CacheEntry {
  std::string text;
  // The tail of `text`'s tokens that further typing may still change.
  std::vector<TokenId> unstable;
  // Every other token of `text`, from its first on; never trimmed.
  std::vector<TokenId> stable;
  // The text after the cursor given by the request that made the entry.
  std::optional<std::string> suffix;
  // Its root stands for the position after the last stable token.
  TokenTree tree;
};

struct ClientState {
  ClientState() { cache.reserve(16); }

  // The entry the last prefix choice selected or created.
  std::optional<std::size_t> current;
  // Oldest first.
  std::vector<CacheEntry> cache;
  std::size_t max_entries = 16;
};

// The current entry, or null (logged at Trace as a miss when `current`
// points past the cache, as a hit with the entry's last bytes otherwise).
CacheEntry* lookup_client_state(ClientState& state);

}  // namespace orvel_transport

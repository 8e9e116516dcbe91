#pragma once
// The prefix choice: which cached entry a new text continues, and the new
// entry that carries the engine's tree on to the new text.

#include <expected>
#include <optional>
#include <string>

#include "dive/orvel/error.h"
#include "dive/orvel_transport/client.h"

namespace orvel_transport {

inline constexpr const char* kLongestPrefixTarget =
    "orvel_transport::client_state::choosing_strategy::longest_prefix_match";

struct PrefixRequest {
  std::string path;
  std::string prefix;
  std::optional<std::string> suffix;
  // Whether `prefix` starts at the beginning of the file.
  bool prefix_includes_beginning = false;
};

// Probes the engine channel, then reuses the entry whose text equals the
// prefix, or stores a new entry that continues the longest cached text the
// prefix continues (the empty text when none does), and points `current` at
// it. The caller holds the client's lock. An encoder error changes nothing
// but the reachability.
std::expected<PendingEditorState, orvel::Error> choose_longest_prefix_match(
    CompletionClient& client, PrefixRequest request);

}  // namespace orvel_transport

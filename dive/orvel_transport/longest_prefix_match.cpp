/*
 * Picks the cache entry for a new editor prefix and returns the pending editor state to send to
 * the engine. An entry with exactly the prefix's text is reused as it is; otherwise the longest
 * entry that find_after accepts is copied, given the combined text, re-encoded and extended, and
 * appended as the newest entry after the oldest are evicted.
 */
#include "dive/orvel_transport/longest_prefix_match.h"

#include <utility>

#include "base/log/log.h"
#include "base/text/debug_quoted.h"
#include "base/text/string_utils.h"

namespace orvel_transport {
namespace {

PendingEditorState pending_of(const CompletionClient& client, std::string path,
                              const CacheEntry& entry) {
  return PendingEditorState(std::move(path), last_prefix_tokens(entry.stable), entry.unstable,
                            client.encoder, client.engine_sender);
}

std::optional<std::size_t> first_with_text(const ClientState& state, std::string_view text) {
  for (std::size_t i = 0; i < state.cache.size(); ++i) {
    if (state.cache[i].text == text) return i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<PendingEditorState, orvel::Error> choose_longest_prefix_match(
    CompletionClient& client, PrefixRequest request) {
  ClientState& state = client.state;
  // The empty message is a probe; whether it could be sent alone sets engine_reachable.
  client.engine_reachable = client.engine_sender.send(std::nullopt);

  if (auto exact = first_with_text(state, request.prefix)) {
    state.current = *exact;
    return pending_of(client, std::move(request.path), state.cache[*exact]);
  }

  const CacheEntry* best = nullptr;
  std::string combined;
  for (const CacheEntry& entry : state.cache) {
    auto after = text::find_after(entry.text, request.prefix, request.prefix_includes_beginning);
    // On equal lengths the later entry wins.
    if (after && (!best || entry.text.size() >= best->text.size())) {
      best = &entry;
      combined = std::move(*after);
    }
  }

  CacheEntry fresh;
  if (best) {
    CV_TRACE(kLongestPrefixTarget, "---------> found best prefix: {}",
             text::debug_quoted(best->text));
    // Copied before any eviction, while best still points into the cache.
    fresh = *best;
  }
  fresh.text = combined;
  fresh.suffix = std::move(request.suffix);

  auto encoded = orvel::gpt_encode(client.encoder, fresh.text);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  const auto& ids = encoded->ids;
  const std::size_t stable_count = encoded->last_word_start;
  fresh.unstable.assign(ids.begin() + static_cast<std::ptrdiff_t>(stable_count), ids.end());
  // Starts at the copied stable length, so stable tokens already present are not added twice; each
  // new one moves the tree root one step down, e.g. 2 copied tokens and last_word_start 4 add ids
  // 2 and 3 and descend twice.
  for (std::size_t i = std::min(stable_count, fresh.stable.size()); i < stable_count; ++i) {
    descend(fresh.tree, ids[i]);
    fresh.stable.push_back(ids[i]);
  }

  // Built before fresh is moved into the cache.
  PendingEditorState pending = pending_of(client, std::move(request.path), fresh);
  // With max_entries 16 and 16 entries, the oldest one is erased, so the push brings the cache
  // back to 16.
  const std::size_t keep = state.max_entries - 1;
  if (state.cache.size() > keep) {
    state.cache.erase(state.cache.begin(),
                      state.cache.begin() + static_cast<std::ptrdiff_t>(state.cache.size() - keep));
  }
  state.cache.push_back(std::move(fresh));
  state.current = first_with_text(state, state.cache.back().text);
  return pending;
}

}  // namespace orvel_transport

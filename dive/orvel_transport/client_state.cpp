#include "dive/orvel_transport/client_state.h"

#include "base/log/log.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"

namespace orvel_transport {
namespace {

// "..." and the last ten bytes of the text, moved forward to a character
// boundary so that the key never starts inside a character.
std::string cache_key(const std::string& text) {
  if (text.size() <= 10) return "..." + text;
  std::size_t at = text.size() - 10;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return "..." + text.substr(at);
}

}  // namespace

CacheEntry* lookup_client_state(ClientState& state) {
  if (!state.current) return nullptr;
  std::size_t index = *state.current;
  if (index >= state.cache.size()) {
    CV_TRACE(kStateTarget, "client state =========> cache miss");
    return nullptr;
  }
  CacheEntry& entry = state.cache[index];
  CV_TRACE(kStateTarget, "client state =========> cache hit:\nindex = {}\nkey = {}", index,
           text::debug_quoted(cache_key(entry.text)));
  return &entry;
}

}  // namespace orvel_transport

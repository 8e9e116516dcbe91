/*
 * Builds a pending state's speculative ids: the unstable tokens are decoded, the differing end of
 * `before` is swapped for that of `after`, and the text is encoded again; speculate stores the ids
 * or logs the error.
 */
#include "dive/orvel_transport/guessed_text.h"

#include <string>

#include "base/log/log.h"
#include "base/text/utf8.h"

namespace orvel_transport {
namespace {

// The bytes of the leading characters that both texts share.
std::size_t shared_length(std::string_view a, std::string_view b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size()) {
    std::size_t n = text::utf8_sequence_length(a, at);
    // A zero length still steps one byte, so the loop always advances.
    if (n == 0) n = 1;
    // Whole characters are compared, so "é" and "è", which share their first byte, share nothing.
    if (a.substr(at, n) != b.substr(at, n)) break;
    at += n;
  }
  return at;
}

}  // namespace

std::expected<std::vector<TokenId>, orvel::Error> speculative_ids(PendingEditorState& pending,
                                                                  std::string_view before,
                                                                  std::string_view after) {
  const std::size_t shared = shared_length(before, after);
  std::string_view before_rest = before.substr(shared), after_rest = after.substr(shared);
  auto unstable = orvel::decode_tokens(pending.encoder, pending.unstable);
  if (!unstable) return std::unexpected(std::move(unstable.error()));
  if (!std::string_view(*unstable).ends_with(before_rest)) {
    return std::unexpected(orvel::Error(orvel::ErrorKind::Variant::BeforeDoesNotMatch));
  }
  // With "foo", before "oo" and after "ar", nothing is shared, cutting "oo" leaves "f", and
  // appending "ar" gives "far".
  std::string guessed = unstable->substr(0, unstable->size() - before_rest.size());
  guessed += after_rest;
  auto encoded = orvel::gpt_encode(pending.encoder, guessed);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return std::move(encoded->ids);
}

void speculate(PendingEditorState& pending, std::string_view before, std::string_view after) {
  auto ids = speculative_ids(pending, before, after);
  if (!ids) {
    CV_ERROR(kClientTarget, "Failed to encode speculative string: {}", ids.error().debug());
    return;
  }
  pending.speculative = std::move(*ids);
}

}  // namespace orvel_transport

#pragma once
// The guessed continuation that a FireQuery may add to its editor state: the
// editor says that the text `before` at the cursor is about to become
// `after`, and the engine is told the ids of the text so changed.

#include <expected>
#include <string_view>
#include <vector>

#include "dive/orvel/error.h"
#include "dive/orvel_transport/client.h"

namespace orvel_transport {

// The ids of the pending state's unstable text with the rest of `before`
// (past the characters it shares with `after`) cut off its end and the rest
// of `after` appended. BeforeDoesNotMatch when the text does not end with
// that rest of `before`.
std::expected<std::vector<TokenId>, orvel::Error> speculative_ids(PendingEditorState& pending,
                                                                  std::string_view before,
                                                                  std::string_view after);

// Sets the pending state's speculative ids, or logs why it could not (the
// state then goes without them).
void speculate(PendingEditorState& pending, std::string_view before, std::string_view after);

}  // namespace orvel_transport

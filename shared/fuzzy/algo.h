#pragma once
// The candidate filter of the completion client: whether a node's text of a
// token tree may stand as a completion of what the user has typed.

#include <string_view>

#include "base/languages/tokenize/tokenizer.h"

namespace fuzzy {

// True exactly when `candidate` begins with `typed`, byte for byte (no case
// folding, trimming or normalisation); an empty `typed` accepts everything.
// The language's tokenizer is handed along for word-based matching, which
// could never change this answer and is therefore not done.
bool fuzzy_match(std::string_view typed, const languages::tokenize::Tokenizer& language,
                 std::string_view candidate);

}  // namespace fuzzy

/*
 * Answers with a plain byte prefix test through std::string_view::starts_with.
 */
#include "shared/fuzzy/algo.h"

namespace fuzzy {

bool fuzzy_match(std::string_view typed, const languages::tokenize::Tokenizer& /*language*/,
                 std::string_view candidate) {
  return candidate.starts_with(typed);
}

}  // namespace fuzzy

#pragma once
// The selection: the completions that FindCompletions answers with, taken
// from the current entry's tree as the engine has left it, never waiting.

#include <expected>

#include "base/languages/languages.h"
#include "dive/orvel/error.h"
#include "dive/orvel_transport/client.h"
#include "dive/orvel_transport/completion.h"

namespace orvel_transport {

inline constexpr const char* kSelectorTarget = "orvel_transport::selector";
// Scored candidates: at most this many, each at least kMinScore.
inline constexpr std::size_t kMaxScored = 20;
inline constexpr double kMinScore = 1e-4;
// ln 2: a newline node below this nll is more likely than not.
inline constexpr float kNewlineLikely = 0.6931472f;

// Whether a suffix leaves room for partial completions when the run
// settings ask to omit them: only when the rest of its line holds something
// other than white space and closing characters.
bool suffix_allows_prefix_suggestions(const std::optional<std::string>& suffix);

// Line completions (deduplicated, longest first) followed by at most 20
// scored ordinary ones with renormalised p; the empty reply when the engine
// is not reachable, there is no current entry, or a newline is likely. The
// caller holds the client's lock.
std::expected<FindCompletionsReply, orvel::Error> find_engine_completions(
    CompletionClient& client, const languages::LanguageInfo& language);

// The two steps of the selection after the walks, for the candidates in
// walk order (first of every text only).
std::vector<Completion> select_line_completions(const std::vector<LogCompletion>& candidates);
std::vector<Completion> select_scored_completions(const std::vector<LogCompletion>& candidates,
                                                  std::size_t typed_bytes);

}  // namespace orvel_transport

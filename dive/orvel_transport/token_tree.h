#pragma once
// The types that the completion client shares with the engine: the token
// tree, the token prefix, and the messages between them, with the debug
// forms that the client's log lines print.

#include <cstdint>
#include <string>
#include <variant>

#include "dive/cpu_model/user_thread/messages.h"
#include "dive/cpu_model/user_thread/partial_prefix.h"
#include "dive/cpu_model/user_thread/token_tree.h"

namespace orvel_transport {

using cpu_model::user_thread::EditorState;
using cpu_model::user_thread::Inform;
using cpu_model::user_thread::kUnscoredNll;
using cpu_model::user_thread::PartialPrefix;
using cpu_model::user_thread::Tag;
using cpu_model::user_thread::Tagged;
using cpu_model::user_thread::TokenId;
using cpu_model::user_thread::TokenTree;

// The prefix length that travels to the engine.
inline constexpr std::size_t kMaxPrefixTokens = 300;

// Replaces `tree` by its child for `token`, or by an empty tree when it has
// none; the rest of the old tree goes.
void descend(TokenTree& tree, TokenId token);

// The last at most kMaxPrefixTokens of `tokens`, with the number dropped.
PartialPrefix last_prefix_tokens(const std::vector<TokenId>& tokens);

// What comes back from the engine.
struct AuthSuccessful {};
struct Pong {};
using EngineReply = std::variant<Tagged<Inform>, AuthSuccessful, Pong>;

// Debug forms: TokenTree { nll: 0.5, children: {198: TokenTree { ... }} },
// PartialPrefix { tokens: [1, 2], start_index: 0 }, Inform(Tagged { ... }).
std::string debug(const TokenTree& tree);
std::string debug(const PartialPrefix& prefix);
std::string debug(const EditorState& state);
std::string debug(const EngineReply& reply);
std::string debug_ids(const std::vector<TokenId>& ids);

}  // namespace orvel_transport

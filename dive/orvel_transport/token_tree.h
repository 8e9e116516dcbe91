#pragma once
// The types that the completion client shares with the engine: the token
// tree, the token prefix, and the messages between them.

#include <cstdint>
#include <vector>

#include "dive/cpu_model/user_thread/messages.h"
#include "dive/cpu_model/user_thread/partial_prefix.h"
#include "dive/cpu_model/user_thread/token_tree.h"
#include "dive/orvel_local/engine_messages.h"

namespace orvel_transport {

using cpu_model::user_thread::EditorState;
using cpu_model::user_thread::Inform;
using cpu_model::user_thread::is_scored;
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

using orvel_local::AuthSuccessful;
using orvel_local::EngineReply;
using orvel_local::Pong;

}  // namespace orvel_transport

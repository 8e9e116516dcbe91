/*
 * Builds the log-line forms of the engine messages and creates the client's channel to the engine
 * thread. Small helpers in the unnamed namespace render token lists, prefixes, trees and tags
 * through text::RecordWriter, and the public debug_text overloads put them together, with the
 * request and reply variants dispatched through std::visit. The channel carries editor states; its
 * receiver keeps only the newest, and its sender is wrapped in EngineSender.
 */
#include "dive/orvel_local/engine_messages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "base/text/debug_record.h"

namespace orvel_local {
namespace {

using cpu_model::user_thread::PartialPrefix;
using cpu_model::user_thread::TokenTree;

// For tokens {1, 2, 3} this gives "[1, 2, 3]"; an empty list gives "[]".
std::string tokens_text(const std::vector<cpu_model::user_thread::TokenId>& tokens) {
  return fmt::format("[{}]", fmt::join(tokens, ", "));
}

std::string prefix_text(const PartialPrefix& prefix) {
  return text::RecordWriter("PartialPrefix")
      .field("tokens", tokens_text(prefix.tokens))
      .field("start_index", std::to_string(prefix.start_index))
      .finish();
}

// Children in token order, so that a tree always prints the same way.
std::string tree_text(const TokenTree& tree) {
  // The list holds pointers to the map's entries, so sorting moves no subtrees; each child is then
  // rendered by a recursive call, so the recursion goes as deep as the tree.
  std::vector<const std::pair<const std::uint32_t, TokenTree>*> children;
  for (const auto& child : tree.children) children.push_back(&child);
  std::sort(children.begin(), children.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  // A leaf prints its children as "{}"; children keyed 7 and 3 print as "{3: …, 7: …}" whatever
  // order the map holds them in.
  std::string list = "{";
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("{}: {}", children[i]->first, tree_text(children[i]->second));
  }
  list += "}";
  return text::RecordWriter("TokenTree")
      .field("nll", fmt::format("{}", tree.nll))
      .field("children", list)
      .finish();
}

std::string tag_text(const Tag& tag) {
  return text::RecordWriter("Tag")
      .field("sender_time_offset", std::to_string(tag.sender_time_offset))
      .finish();
}

// The content is rendered by the public debug_text overload that fits its type, so this one
// template serves both Tagged<EditorState> and Tagged<Inform>.
template <class T>
std::string tagged_text(const Tagged<T>& tagged) {
  return text::RecordWriter("Tagged")
      .field("content", debug_text(tagged.content))
      .field("tag", tag_text(tagged.tag))
      .finish();
}

}  // namespace

std::string debug_text(const EditorState& state) {
  return text::RecordWriter("EditorState")
      .field("path", text::debug_quoted(state.path))
      .field("stable", prefix_text(state.stable))
      .field("unstable", tokens_text(state.unstable))
      .field("speculative", text::debug_optional(state.speculative, tokens_text))
      .finish();
}

std::string debug_text(const Inform& inform) {
  return text::RecordWriter("Inform")
      .field("prefix", prefix_text(inform.prefix))
      .field("tree", tree_text(inform.tree))
      .finish();
}

std::string debug_text(const EngineRequest& request) {
  // std::visit needs an operator() for every alternative, so adding an alternative to
  // EngineRequest fails to compile until a case is added here.
  struct Visitor {
    std::string operator()(const Tagged<EditorState>& s) const {
      return "EditorState(" + tagged_text(s) + ")";
    }
    std::string operator()(const Auth&) const { return "Auth { api_key: .. }"; }
    std::string operator()(const VexaAuth& a) const {
      return "VexaAuth { token: .., token_type: " + text::debug_quoted(a.token_type) + " }";
    }
    std::string operator()(const JwtAuth&) const { return "JwtAuth(..)"; }
    std::string operator()(const Ping&) const { return "Ping"; }
  };
  return std::visit(Visitor{}, request);
}

std::string debug_text(const EngineReply& reply) {
  struct Visitor {
    std::string operator()(const Tagged<Inform>& i) const {
      return "Inform(" + tagged_text(i) + ")";
    }
    std::string operator()(const AuthSuccessful&) const { return "AuthSuccessful"; }
    std::string operator()(const Pong&) const { return "Pong"; }
  };
  return std::visit(Visitor{}, reply);
}

bool EngineSender::send(std::optional<EditorState> state) const {
  // With no state nothing is sent, and the result only reports whether the receiving end is still
  // open. With a state, the result is whether the send succeeded.
  if (!state) return !sender_.closed();
  return sender_.send(std::move(*state)).has_value();
}

std::pair<EngineSender, EngineReceiver> engine_channel() {
  auto [sender, receiver] = async_world::unbounded_channel<EditorState>();
  receiver.keep_newest(true);
  return {EngineSender(std::move(sender)), std::move(receiver)};
}

}  // namespace orvel_local

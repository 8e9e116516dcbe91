#include "dive/orvel_transport/client.h"

#include <utility>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "dive/orvel_local/settings.h"

namespace orvel_transport {

namespace {
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Walks the tree of another prefix onto the entry's node: the scored nodes
// the incoming tree has overwrite their counterparts' nll, the others stay.
// An unscored node says nothing about its token, so it keeps a score the
// entry already has.
void merge_nodes(TokenTree incoming, TokenTree& target) {
  if (is_scored(incoming)) target.nll = incoming.nll;
  for (auto& [token, child] : incoming.children) {
    merge_nodes(std::move(child), cpu_model::user_thread::child_entry(target, token));
  }
}

}  // namespace

CompletionClient::CompletionClient(orvel::GptEncoder encoder_in,
                                   std::function<bool()> omit_prefix_suggestions_in,
                                   std::function<bool()> line_suggestions_in,
                                   EngineSender engine_sender_in)
    : encoder(std::move(encoder_in)),
      omit_prefix_suggestions(std::move(omit_prefix_suggestions_in)),
      line_suggestions(std::move(line_suggestions_in)),
      engine_sender(std::move(engine_sender_in)) {}

std::shared_ptr<SharedCompletionClient> new_completion_client(EngineSender engine_sender) {
  return std::make_shared<SharedCompletionClient>(CompletionClient(
      orvel::shared_gpt_encoder(),
      [] { return orvel_local::current_local_settings().run.omit_prefix_suggestions; },
      [] { return orvel_local::current_local_settings().run.line_suggestions; },
      std::move(engine_sender)));
}

PendingEditorState::PendingEditorState(std::string path_in, PartialPrefix stable_in,
                                       std::vector<TokenId> unstable_in,
                                       orvel::GptEncoder encoder_in, EngineSender engine_sender)
    : path(std::move(path_in)),
      stable(std::move(stable_in)),
      unstable(std::move(unstable_in)),
      encoder(std::move(encoder_in)),
      engine_sender_(std::move(engine_sender)) {}

PendingEditorState::PendingEditorState(PendingEditorState&& other) noexcept
    : path(std::move(other.path)),
      stable(std::move(other.stable)),
      unstable(std::move(other.unstable)),
      speculative(std::move(other.speculative)),
      encoder(std::move(other.encoder)),
      engine_sender_(std::move(other.engine_sender_)) {
  other.engine_sender_.reset();
}

PendingEditorState::~PendingEditorState() {
  give_up();
}

void PendingEditorState::give_up() {
  if (!engine_sender_) return;
  EngineSender sender = std::move(*engine_sender_);
  engine_sender_.reset();
  EditorState state{editor_file_name(path), std::move(stable), std::move(unstable),
                    std::move(speculative)};
  if (!sender.send(std::move(state))) {
    CV_INFO(kClientTarget, "Connection to orvel server is closed.");
  }
}

void send_to_engine(PendingEditorState pending) {
  pending.give_up();
}

std::string editor_file_name(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !is_separator(path[start - 1])) --start;
  std::string_view name(path.data() + start, end - start);
  // A drive ("C:") is a prefix, not a name.
  bool drive = name.size() == 2 && name[1] == ':' && start == 0;
  if (name.empty() || name == ".." || name == "." || drive) return path;
  return text::to_utf8_lossy(name);
}

void merge_token_tree(const std::vector<TokenId>& entry_tokens, Inform inform, TokenTree& target) {
  const auto& p = inform.prefix.tokens;
  if (entry_tokens.size() < inform.prefix.start_index) return;
  auto r = std::span<const TokenId>(entry_tokens).subspan(inform.prefix.start_index);
  std::size_t i = 0;
  while (i < p.size() && i < r.size()) {
    if (p[i] != r[i]) return;  // the tree belongs to another prefix
    ++i;
  }
  TokenTree* node = &target;
  // The engine's prefix goes further: its tree hangs below the entry's root.
  for (std::size_t j = i; j < p.size(); ++j)
    node = &cpu_model::user_thread::child_entry(*node, p[j]);
  // There the engine's root stands for a token of the engine's prefix, which
  // the engine never scored: its value is no probability of that token.
  if (i < p.size()) inform.tree.nll = cpu_model::user_thread::kUnscoredNll;
  // The entry goes further: only the engine's subtree at the entry's position counts.
  for (std::size_t j = i; j < r.size(); ++j) descend(inform.tree, r[j]);
  merge_nodes(std::move(inform.tree), *node);
}

void handle_engine_reply(CompletionClient& client, EngineReply reply) {
  client.engine_reachable = true;
  CV_TRACE(kClientTarget, "Orvel Client Message received: {}", orvel_local::debug_text(reply));
  auto* inform = std::get_if<Tagged<Inform>>(&reply);
  if (!inform) return;
  auto& state = client.state;
  if (!state.current || *state.current >= state.cache.size()) {
    CV_ERROR(kClientTarget, "current not found, not updating!");
    return;
  }
  CacheEntry& entry = state.cache[*state.current];
  merge_token_tree(entry.stable, std::move(inform->content), entry.tree);
}

orvel_local::ReplyHandler receive_client_messages(std::shared_ptr<SharedCompletionClient> client) {
  return [client = std::move(client)](EngineReply reply) {
    auto locked = client->lock();
    handle_engine_reply(*locked, std::move(reply));
  };
}

}  // namespace orvel_transport

#pragma once
// The completion client: the record that the FireQuery and FindCompletions
// routes and the engine thread share, the editor state that every prefix
// choice hands to the engine, and the storing of the engine's trees.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_world/poisoning_mutex.h"
#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel_local/engine_messages.h"
#include "dive/orvel_transport/client_state.h"
#include "dive/orvel_transport/completion.h"
#include "dive/orvel_transport/token_tree.h"

namespace orvel_transport {

inline constexpr const char* kClientTarget = "orvel_transport::client";

// The way to the engine thread. An empty message is a probe that nobody reads.
using orvel_local::EngineSender;

struct CompletionClient {
  CompletionClient(orvel::GptEncoder encoder, std::function<bool()> omit_prefix_suggestions,
                   std::function<bool()> line_suggestions, EngineSender engine_sender);

  ClientState state;
  orvel::GptEncoder encoder;
  // Read at each call, so that new run settings apply to the next request.
  std::function<bool()> omit_prefix_suggestions;
  std::function<bool()> line_suggestions;
  EngineSender engine_sender;
  // Whether the engine channel was open at the last prefix choice, or the
  // engine has spoken since.
  bool engine_reachable = false;
  ClientKind client_kind = ClientKind::local_public();
};

// The client behind its one lock. A panic while the lock is held poisons it:
// every later lock stops its thread, since the cache may be half-changed.
class SharedCompletionClient : public async_world::PoisoningMutex<CompletionClient> {
 public:
  explicit SharedCompletionClient(CompletionClient client)
      : PoisoningMutex("called `Result::unwrap()` on an `Err` value", std::move(client)) {}
};

// The client of the process: the shared encoder, the getters over the
// current run settings, and `engine_sender`.
std::shared_ptr<SharedCompletionClient> new_completion_client(EngineSender engine_sender);

// What a prefix choice hands to its caller. Giving it up (send_to_engine, or
// the end of its life) sends its editor state to the engine once.
class PendingEditorState {
 public:
  PendingEditorState(std::string path, PartialPrefix stable, std::vector<TokenId> unstable,
                     orvel::GptEncoder encoder, EngineSender engine_sender);
  PendingEditorState(PendingEditorState&& other) noexcept;
  PendingEditorState& operator=(PendingEditorState&&) = delete;
  PendingEditorState(const PendingEditorState&) = delete;
  ~PendingEditorState();

  std::string path;
  PartialPrefix stable;
  std::vector<TokenId> unstable;
  std::optional<std::vector<TokenId>> speculative;
  orvel::GptEncoder encoder;

 private:
  friend void send_to_engine(PendingEditorState pending);
  void give_up();
  std::optional<EngineSender> engine_sender_;
};

// Sends the state's editor state, with the path cut to its file name; a
// closed channel is logged and otherwise ignored.
void send_to_engine(PendingEditorState pending);

// The file name of `path` ("/" and "\" both separate; trailing separators
// ignored), or `path` itself when it has none (empty, a root, "..").
std::string editor_file_name(const std::string& path);

// Merges the engine's tree for `inform.prefix` into `target`, the root of an
// entry whose stable tokens are `entry_tokens`; a tree of another prefix is
// dropped.
void merge_token_tree(const std::vector<TokenId>& entry_tokens, Inform inform, TokenTree& target);

// One reply of the engine, under the client's lock: marks the engine
// reachable and merges an Inform into the current entry.
void handle_engine_reply(CompletionClient& client, EngineReply reply);

// The engine thread's receiving task: handles each reply, in order of
// arrival, under the client's lock. Keeps the client alive.
orvel_local::ReplyHandler receive_client_messages(std::shared_ptr<SharedCompletionClient> client);

}  // namespace orvel_transport

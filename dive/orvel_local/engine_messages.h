#pragma once
// The messages between the completion client and the engine side, and the
// channels that carry them. The editor state, the tree and their tags are the
// engine's own (cpu_model::user_thread); here they get the two envelopes the
// engine protocol knows, and the client's channel to the engine thread.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/async_world/channel.h"
#include "dive/cpu_model/user_thread/messages.h"

namespace orvel_local {

using cpu_model::user_thread::EditorState;
using cpu_model::user_thread::Inform;
using cpu_model::user_thread::Tag;
using cpu_model::user_thread::Tagged;

struct Auth {
  std::string api_key;
};
struct VexaAuth {
  std::string token;
  std::string token_type;
};
struct JwtAuth {
  std::string token;
};
struct Ping {};

// What reaches the engine. The completion client only ever makes EditorState.
using EngineRequest = std::variant<Tagged<EditorState>, Auth, VexaAuth, JwtAuth, Ping>;

struct AuthSuccessful {};
struct Pong {};

// What comes back from the engine.
using EngineReply = std::variant<Tagged<Inform>, AuthSuccessful, Pong>;

// Debug forms for log lines: a record as Name { field: value, .. }, a variant
// as its name with its content in parentheses, or its name alone.
std::string debug_text(const EditorState& state);
std::string debug_text(const Inform& inform);
std::string debug_text(const EngineRequest& request);
std::string debug_text(const EngineReply& reply);
// The secrets of the authentication requests are never shown.

// The engine channel's receiving end, held by the engine thread.
using EngineReceiver = async_world::Receiver<EditorState>;

// The completion client's way to the engine thread: unbounded, many senders,
// so a send never waits for the engine. Until the engine side serves, only
// the newest editor state waits in it (the engine would start from the
// newest anyway), so a long load or a disabled engine holds no backlog.
class EngineSender {
 public:
  explicit EngineSender(async_world::Sender<EditorState> sender) : sender_(std::move(sender)) {}

  // Sends an editor state, or with none probes the channel: true when the
  // engine thread still holds the receiving end. A probe carries nothing and
  // is not queued.
  bool send(std::optional<EditorState> state) const;

 private:
  async_world::Sender<EditorState> sender_;
};

// A new engine channel, keeping only its newest editor state until the
// bridge set-up starts taking them.
std::pair<EngineSender, EngineReceiver> engine_channel();

// The completion client's handling of one engine reply (its receiving task's
// body), run on the engine thread in order of arrival.
using ReplyHandler = std::function<void(EngineReply)>;

}  // namespace orvel_local

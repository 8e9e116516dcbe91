#pragma once
// The completion records: the raw candidates of the tree walks and the
// completions of the FindCompletions reply, with their JSON and debug forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"

namespace orvel_transport {

enum class CompletionKind : std::uint8_t { Classic, Line, Snippet };
enum class LocalKind : std::uint8_t { Private, Public };

struct ClientKind {
  enum class Variant : std::uint8_t { Local, Remote, RemoteV2 };
  Variant variant = Variant::Local;
  LocalKind local = LocalKind::Public;  // read only for Local

  static ClientKind local_public() { return {Variant::Local, LocalKind::Public}; }
  bool operator==(const ClientKind&) const = default;
};

struct LogCompletion {
  std::string text;
  std::optional<ClientKind> client_kind;
  double log_p = 0.0;
  CompletionKind completion_kind = CompletionKind::Classic;
  bool operator==(const LogCompletion&) const = default;
};

using Uuid = std::array<std::uint8_t, 16>;

struct Completion {
  std::string text;
  std::optional<Uuid> snippet_id;
  std::optional<std::uint64_t> completion_index;
  std::optional<ClientKind> client_kind;
  std::optional<CompletionKind> completion_kind;
  double p = 0.0;
  bool operator==(const Completion&) const = default;
};

struct FindCompletionsReply {
  std::string old_prefix;
  std::vector<Completion> completions;
  bool operator==(const FindCompletionsReply&) const = default;
};

// {"text", "snippet_id", "completion_index", "client_kind", "completion_kind",
// "p"} in this order; kinds as "Classic" and {"Local": "Public"}, a p that is
// not finite as null.
json::Value to_json(const Completion& completion);
// {"old_prefix", "completions"}.
json::Value to_json(const FindCompletionsReply& reply);
// "0123abcd-...": 36 characters, lower case.
std::string uuid_text(const Uuid& id);

// LogCompletion { text: "foo", client_kind: Some(Local(Public)), log_p: -0.25,
// completion_kind: Classic }, and alike for Completion; lists in brackets.
std::string debug(const LogCompletion& candidate);
std::string debug(const Completion& completion);
std::string debug(const std::vector<LogCompletion>& candidates);
std::string debug(const std::vector<Completion>& completions);

}  // namespace orvel_transport

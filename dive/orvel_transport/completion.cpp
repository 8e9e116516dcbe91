/*
 * Turns completion records into the JSON of the FindCompletions reply and into debug text. Small
 * helpers name the kind enums, the client kind gets one form for JSON and one for debug text, and
 * each optional field that is absent becomes null in JSON and goes through debug_optional in debug
 * text.
 */
#include "dive/orvel_transport/completion.h"

#include <fmt/format.h>

#include <cmath>

#include "base/text/debug_quoted.h"
#include "base/text/debug_record.h"
#include "base/text/string_utils.h"

namespace orvel_transport {
namespace {

const char* kind_name(CompletionKind kind) {
  switch (kind) {
    case CompletionKind::Classic: return "Classic";
    case CompletionKind::Line: return "Line";
    // Any value other than Classic and Line is named Snippet.
    default: return "Snippet";
  }
}

const char* local_name(LocalKind kind) {
  return kind == LocalKind::Public ? "Public" : "Private";
}

json::Value client_kind_json(const ClientKind& kind) {
  switch (kind.variant) {
    // Only Local carries a payload, so it alone becomes an object, {"Local": "Public"}; the other
    // variants are bare strings.
    case ClientKind::Variant::Local: {
      json::Value v = json::Value::object();
      v["Local"] = local_name(kind.local);
      return v;
    }
    case ClientKind::Variant::Remote: return "Remote";
    default: return "RemoteV2";
  }
}

std::string client_kind_debug(const ClientKind& kind) {
  switch (kind.variant) {
    case ClientKind::Variant::Local: return fmt::format("Local({})", local_name(kind.local));
    case ClientKind::Variant::Remote: return "Remote";
    default: return "RemoteV2";
  }
}

template <class T>
std::string debug_list(const std::vector<T>& items) {
  // Each element goes through the debug overload for its type, joined by ", "; an empty list gives
  // "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string uuid_text(const Uuid& id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits: 32 digits
    // and 4 hyphens, 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

json::Value to_json(const Completion& c) {
  json::Value v = json::Value::object();
  v["text"] = c.text;
  v["snippet_id"] = c.snippet_id ? json::Value(uuid_text(*c.snippet_id)) : json::Value(nullptr);
  v["completion_index"] =
      c.completion_index ? json::Value(*c.completion_index) : json::Value(nullptr);
  v["client_kind"] = c.client_kind ? client_kind_json(*c.client_kind) : json::Value(nullptr);
  v["completion_kind"] =
      c.completion_kind ? json::Value(kind_name(*c.completion_kind)) : json::Value(nullptr);
  // JSON has no NaN or infinity, so such a p is written as null.
  v["p"] = std::isfinite(c.p) ? json::Value(c.p) : json::Value(nullptr);
  return v;
}

json::Value to_json(const FindCompletionsReply& reply) {
  json::Value v = json::Value::object();
  v["old_prefix"] = reply.old_prefix;
  json::Value list = json::Value::array();
  for (const auto& c : reply.completions) list.push_back(to_json(c));
  v["completions"] = std::move(list);
  return v;
}

std::string debug(const LogCompletion& c) {
  return text::RecordWriter("LogCompletion")
      .field("text", text::debug_quoted(c.text))
      .field("client_kind", text::debug_optional(c.client_kind, client_kind_debug))
      .field("log_p", text::debug_f64(c.log_p))
      .field("completion_kind", kind_name(c.completion_kind))
      .finish();
}

std::string debug(const Completion& c) {
  return text::RecordWriter("Completion")
      .field("text", text::debug_quoted(c.text))
      .field("snippet_id", text::debug_optional(c.snippet_id, uuid_text))
      .field("completion_index",
             text::debug_optional(c.completion_index,
                                  [](std::uint64_t i) { return std::to_string(i); }))
      .field("client_kind", text::debug_optional(c.client_kind, client_kind_debug))
      .field("completion_kind",
             text::debug_optional(c.completion_kind,
                                  [](CompletionKind k) { return std::string(kind_name(k)); }))
      .field("p", text::debug_f64(c.p))
      .finish();
}

// Both list overloads share debug_list, which picks the element overload by type.
std::string debug(const std::vector<LogCompletion>& candidates) {
  return debug_list(candidates);
}
std::string debug(const std::vector<Completion>& completions) {
  return debug_list(completions);
}

}  // namespace orvel_transport

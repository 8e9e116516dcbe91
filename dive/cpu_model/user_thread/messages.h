#pragma once
// The messages between the completion client and the engine: the editor
// state the client sends and the tree the engine answers with, each wrapped
// with the tag of its sender's time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dive/cpu_model/user_thread/partial_prefix.h"
#include "dive/cpu_model/user_thread/token_tree.h"

namespace cpu_model::user_thread {

struct Tag {
  std::int64_t sender_time_offset = 0;
  bool operator==(const Tag&) const = default;
};

template <class T>
struct Tagged {
  T content;
  Tag tag;
};

// The engine's answer: the tree whose root stands for the position after `prefix`.
struct Inform {
  PartialPrefix prefix;
  TokenTree tree;
};

// The client's query: where the editor is.
struct EditorState {
  // The file's name (or path) as text.
  std::string path;
  PartialPrefix stable;
  // The tail of the prefix that may still change.
  std::vector<TokenId> unstable;
  // A guessed continuation; the engine does not read it.
  std::optional<std::vector<TokenId>> speculative;
};

}  // namespace cpu_model::user_thread

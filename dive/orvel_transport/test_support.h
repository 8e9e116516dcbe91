#pragma once
// What the completion client's tests share: a client on a channel the test
// holds, token ids of single pieces, and small trees.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel_transport/client.h"

namespace orvel_transport::testing {

// A client whose engine channel the test reads, with fixed settings flags.
struct ClientFixture {
  explicit ClientFixture(bool omit_prefix = false, bool lines = false) : flags{omit_prefix, lines} {
    // Every state is queued, unlike the engine channel before the engine serves.
    auto [tx, rx] = async_world::unbounded_channel<EditorState>();
    engine = std::move(rx);
    client.emplace(
        orvel::shared_gpt_encoder(), [this] { return flags.first; },
        [this] { return flags.second; }, EngineSender(std::move(tx)));
  }
  // The editor states sent so far (probes left out).
  std::vector<EditorState> sent() {
    std::vector<EditorState> out;
    while (auto m = engine->try_recv()) out.push_back(std::move(*m));
    return out;
  }

  std::pair<bool, bool> flags;
  std::optional<orvel_local::EngineReceiver> engine;
  std::optional<CompletionClient> client;
};

// The id of a text that the vocabulary holds as one token.
inline TokenId id(const std::string& piece) {
  static orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  auto encoded = orvel::gpt_encode_ordinary(encoder, piece);
  EXPECT_TRUE(encoded && encoded->ids.size() == 1) << "not one token: " << piece;
  return encoded && !encoded->ids.empty() ? encoded->ids[0] : 0;
}

// A chain of nodes below `root`, one per piece, each with its nll; returns
// the last node.
inline TokenTree& add_path(TokenTree& root,
                           std::initializer_list<std::pair<std::string, float>> steps) {
  TokenTree* node = &root;
  for (const auto& [piece, nll] : steps) {
    node = &node->children[id(piece)];
    node->nll = nll;
  }
  return *node;
}

}  // namespace orvel_transport::testing

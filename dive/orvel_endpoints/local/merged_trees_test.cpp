// Two editors on one local server over TCP, the engine played by the test:
// a tree computed for one editor's longer prefix lands below the other
// editor's entry, and that editor is offered only candidates that the
// engine scored.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "base/json/document.h"
#include "base/json/writer.h"
#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel_endpoints/local/handlers/find_completions.h"
#include "dive/orvel_endpoints/local/handlers/fire_query.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local {
namespace {

using orvel_transport::EditorState;
using orvel_transport::TokenId;
using orvel_transport::TokenTree;
using testing::LineClient;
using testing::TestServer;

// The completion routes over one completion client whose engine channel the
// test reads and answers. The server's acceptor outlives the test, so the
// routes are never destroyed.
struct PlayedEngine {
  PlayedEngine() {
    auto [tx, rx] = async_world::unbounded_channel<EditorState>();
    engine.emplace(std::move(rx));
    client =
        std::make_shared<orvel_transport::SharedCompletionClient>(orvel_transport::CompletionClient(
            orvel::shared_gpt_encoder(), [] { return false; }, [] { return false; },
            orvel_local::EngineSender(std::move(tx))));
    routes = new request_chaining::RouteTable;
    routes->add(
        std::make_unique<request_chaining::FramedRoute<handlers::FindCompletionsRoute>>(client));
    routes->add(std::make_unique<request_chaining::FramedRoute<handlers::FireQueryRoute>>(client));
  }

  // The stable tokens of the last editor state sent to the engine.
  orvel_transport::PartialPrefix last_stable() {
    std::optional<EditorState> last;
    while (auto m = engine->try_recv()) last = std::move(*m);
    EXPECT_TRUE(last);
    return last ? last->stable : orvel_transport::PartialPrefix{};
  }

  // What the engine thread does with its tree for `prefix`.
  void answer(const orvel_transport::PartialPrefix& prefix, TokenTree tree) {
    auto locked = client->lock();
    orvel_transport::handle_engine_reply(
        *locked, orvel_transport::Tagged<orvel_transport::Inform>{{prefix, std::move(tree)}, {}});
  }

  std::optional<orvel_local::EngineReceiver> engine;
  std::shared_ptr<orvel_transport::SharedCompletionClient> client;
  request_chaining::RouteTable* routes = nullptr;
};

TokenId token(const std::string& piece) {
  static orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  auto ids = orvel::gpt_encode_ordinary(encoder, piece).value().ids;
  EXPECT_EQ(ids.size(), 1u) << piece;
  return ids.at(0);
}

// A chain of scored nodes, one per piece.
TokenTree chain(const std::vector<std::string>& pieces, float nll) {
  TokenTree root{0.0f, {}};
  TokenTree* node = &root;
  for (const auto& piece : pieces) {
    node = &node->children[token(piece)];
    node->nll = nll;
  }
  return root;
}

json::Value ask(LineClient& client, const std::string& kind, const std::string& prefix) {
  std::string body = R"({"path": "src/app.py", "prefix": ")" + prefix +
                     R"(", "prefix_includes_beginning": true, )";
  body += kind == "FireQuery" ? R"("public": true, "cached_only": false})" : R"("suffix": ""})";
  auto reply = json::parse_document(
      client.ask(R"({"version":1,"kind":")" + kind + R"(","body":)" + body + "}"));
  EXPECT_TRUE(reply);
  if (!reply) return json::Value();
  EXPECT_EQ(reply->root()["status"], "Success") << json::write_compact(reply->root());
  return reply->root()["body"];
}

TEST(MergedTrees, AnEditorIsOfferedOnlyWhatTheEngineScoredForItsEntry) {
  struct Case {
    const char* name;
    // The other editor's text: its stable tokens go past the first
    // editor's by several tokens, or by exactly one.
    std::string other_prefix;
    // Texts from the other editor's tree that become whole scored paths
    // once the engine has scored the first editor's " hello".
    std::set<std::string> scored_later;
  };
  const Case cases[] = {
      {"several tokens further", "def hello cloud forest garden window", {}},
      {"one token further",
       "def hello window",
       {" hello window", " hello window silver", " hello window silver silver"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayedEngine engine;
    TestServer server(
        [routes = engine.routes]() -> const request_chaining::RouteTable& { return *routes; });
    LineClient first(server.port());
    LineClient other(server.port());

    ask(first, "FireQuery", "");
    ask(other, "FireQuery", c.other_prefix);
    const auto other_stable = engine.last_stable();
    // The first editor's query makes its entry the current one while the
    // engine still works on the other's.
    ask(first, "FireQuery", "def hello");
    const auto first_stable = engine.last_stable();
    ASSERT_LT(first_stable.tokens.size(), other_stable.tokens.size());

    engine.answer(other_stable, chain({" window", " silver", " silver"}, 0.01f));
    auto found = ask(first, "FindCompletions", "def hello");
    EXPECT_EQ(found["old_prefix"], " hello");
    EXPECT_TRUE(found["completions"].empty()) << json::write_compact(found);

    // The engine's own answer for this entry: its candidates and the
    // paths it completed, with probabilities that still tell them apart.
    engine.answer(first_stable, chain({" hello", " there", " friend"}, 0.5f));
    found = ask(first, "FindCompletions", "def hello");
    ASSERT_FALSE(found["completions"].empty()) << json::write_compact(found);
    double sum = 0;
    for (const auto& completion : found["completions"]) {
      const std::string text = completion["text"].get<std::string>();
      EXPECT_TRUE(text == " hello" || text == " hello there" || text == " hello there friend" ||
                  c.scored_later.contains(text))
          << text;
      const double p = completion["p"].get<double>();
      EXPECT_TRUE(std::isfinite(p) && p > 0 && p < 1) << text << " " << p;
      sum += p;
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
  }
}

}  // namespace
}  // namespace orvel_endpoints::local

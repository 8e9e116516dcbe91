// The FindCompletions, FireQuery and GetLogs routes on a completion client
// whose engine channel the test plays: bodies, statuses and the road from a
// query to its completions.

#include <gtest/gtest.h>

#include <string>

#include "base/json/document.h"
#include "base/json/writer.h"
#include "base/test_support/captured_log.h"
#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel_endpoints/local/handlers/find_completions.h"
#include "dive/orvel_endpoints/local/handlers/fire_query.h"
#include "dive/orvel_endpoints/local/handlers/share_logs.h"
#include "shared/log_buffer/shared_log_buffer.h"
#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local::handlers {
namespace {

using orvel_transport::EditorState;
using orvel_transport::TokenId;
using orvel_transport::TokenTree;
using request_chaining::FramedRoute;
using request_chaining::RouteResult;

// value() stops the test if the text is not JSON, so every refused body below is valid JSON of the
// wrong shape.
json::Value parse(const std::string& text) {
  return json::parse_document(text).value().root();
}

// Flattens a route result into one comparable string: "ok " plus the compact JSON of a success, or
// the error's debug text, as in kBadBody.
std::string result_text(const RouteResult& r) {
  if (r) return "ok " + json::write_compact(*r);
  return r.error().debug();
}

// A completion client whose engine channel the test reads, with the two
// routes that share it.
struct Routes {
  // The test keeps the receiving end of an unbounded channel, so it can read every EditorState the
  // client sends; both lambdas passed to the client always return false.
  Routes() {
    auto [tx, rx] = async_world::unbounded_channel<EditorState>();
    engine.emplace(std::move(rx));
    client =
        std::make_shared<orvel_transport::SharedCompletionClient>(orvel_transport::CompletionClient(
            orvel::shared_gpt_encoder(), [] { return false; }, [] { return false; },
            orvel_local::EngineSender(std::move(tx))));
    // Both routes hold the same shared client, so a query fired through one is seen by the finds
    // through the other.
    find.emplace(client);
    fire.emplace(client);
  }
  RouteResult find_body(const std::string& body, std::uint32_t version = 1) {
    return find->handle(version, parse(body));
  }
  RouteResult fire_body(const std::string& body, std::uint32_t version = 1) {
    return fire->handle(version, parse(body));
  }
  // Drains without blocking whatever is queued, so a later call returns only the states sent since
  // the previous one.
  std::vector<EditorState> sent() {
    std::vector<EditorState> out;
    while (auto m = engine->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // What the engine thread does with a tree for `prefix`.
  void engine_answers(const orvel_transport::PartialPrefix& prefix, TokenTree tree) {
    // The reply is applied under the client's lock, so no route handler sees the client
    // half-updated.
    auto locked = client->lock();
    orvel_transport::handle_engine_reply(
        *locked, orvel_transport::Tagged<orvel_transport::Inform>{{prefix, std::move(tree)}, {}});
  }

  // Optional so a test can reset it, dropping the receiver and closing the channel.
  std::optional<orvel_local::EngineReceiver> engine;
  std::shared_ptr<orvel_transport::SharedCompletionClient> client;
  std::optional<FramedRoute<FindCompletionsRoute>> find;
  std::optional<FramedRoute<FireQueryRoute>> fire;
};

// Every refused body in these tests gives this same text, with a null body, whatever was wrong
// with it.
const char* const kBadBody = "RoutingError { status: BadRequestBody, body: null }";

TEST(FindCompletionsRoute, BodiesAndVersions) {
  Routes r;
  const std::string ok =
      R"({"path": "a.py", "prefix": "x", "suffix": "", "prefix_includes_beginning": true)";
  // Object form needs path, prefix, suffix and prefix_includes_beginning; project_root,
  // full_filename and sdk_path may be strings or null, and an unknown key like "more" is skipped.
  // The array form must hold exactly seven elements: six or eight are refused.
  const std::pair<std::string, bool> cases[] = {
      {ok + "}", true},
      {ok + R"(, "project_root": "/p", "full_filename": "/p/a.py", "sdk_path": null, "more": 1})",
       true},
      {ok + R"(, "sdk_path": 5})", false},
      {R"({"path": "a.py", "prefix": "x", "prefix_includes_beginning": true})", false},
      {R"({"path": "a.py", "prefix": "x", "suffix": 1, "prefix_includes_beginning": true})", false},
      {R"(["a.py", "x", "", true, null, null, null])", true},
      {R"(["a.py", "x", "", true, null, null])", false},
      {R"(["a.py", "x", "", true, null, null, null, null])", false},
      {"null", false},
      {"\"text\"", false},
      {"3", false},
  };
  for (const auto& [body, accepted] : cases) {
    auto result = r.find_body(body);
    EXPECT_EQ(result.has_value(), accepted) << body << " -> " << result_text(result);
    if (!accepted) {
      // Wrong type, missing field and wrong array length all collapse to the same BadRequestBody
      // text.
      EXPECT_EQ(result_text(result), kBadBody) << body;
    }
  }
  // Version 0 is refused with a message naming the route, while 1 and 2 are both accepted.
  EXPECT_EQ(
      result_text(r.find_body(ok + "}", 0)),
      R"(RoutingError { status: UnknownVersion, body: {"message":"No version 0 for route `FindCompletions`"} })");
  EXPECT_TRUE(r.find_body(ok + "}", 2));
}

TEST(FireQueryRoute, BodiesAndVersions) {
  Routes r;
  const std::string head = R"({"path": "a.py", "prefix": "x", "prefix_includes_beginning": true, )";
  const std::string flags = R"("public": true, "cached_only": false)";
  // Here suffix may be left out, but public and cached_only are both required; a similar_snippets
  // object without snippets is refused while null and unknown keys pass, a snippet's filename must
  // be a string, and a speculation with only speculate_before is refused. The array form takes
  // exactly eight elements.
  const std::pair<std::string, bool> cases[] = {
      {head + flags + "}", true},
      {head + R"("suffix": "after", )" + flags + "}", true},
      {head + R"("public": true})", false},
      {head + R"("cached_only": true})", false},
      {head + R"("enrichment": {"similar_snippets": {}}, )" + flags + "}", false},
      {head + R"("enrichment": {"similar_snippets": null, "x": [1]}, )" + flags + "}", true},
      {head +
           R"("enrichment": {"similar_snippets": {"snippets": [{"code": "c", "filename": "f", )"
           R"("vector_score": 3, "jaccard_score": 0.5, "extra": {}}]}, "neighboring_files": )"
           R"({"files": [["p", "content"]]}, "dependencies": {"imports": null}}, )" +
           flags + "}",
       true},
      {head +
           R"("enrichment": {"similar_snippets": {"snippets": [{"code": "c", "filename": 1, )"
           R"("vector_score": 3, "jaccard_score": 0.5}]}}, )" +
           flags + "}",
       false},
      {head + R"("speculation": {"speculate_before": "a"}, )" + flags + "}", false},
      {R"(["a.py", "x", true, null, null, null, true, false])", true},
      {R"(["a.py", "x", true, null, null, null, true])", false},
      {R"(["a.py", "x", true, null, null, null, true, false, 1])", false},
      {"null", false},
      {"\"text\"", false},
      {"3", false},
  };
  for (const auto& [body, accepted] : cases) {
    auto result = r.fire_body(body);
    // A successful fire replies null, so every accepted body compares to "ok null".
    EXPECT_EQ(result_text(result), accepted ? "ok null" : kBadBody) << body;
  }
  EXPECT_EQ(
      result_text(r.fire_body(head + flags + "}", 0)),
      R"(RoutingError { status: UnknownVersion, body: {"message":"No version 0 for route `FireQuery`"} })");
  EXPECT_EQ(result_text(r.fire_body(head + flags + "}", 2)), "ok null");
}

TEST(CompletionRoutes, AQueryItsTreeAndTheCompletionsFromIt) {
  Routes r;
  test_support::CapturedLog log;
  const std::string query =
      R"({"path": "src/app/main.py", "prefix": "%s", "prefix_includes_beginning": true, )"
      R"("public": true, "cached_only": false})";
  auto fire = [&](const std::string& prefix) {
    std::string body = query;
    // The prefix is spliced in raw, so it must hold nothing that needs JSON escaping.
    body.replace(body.find("%s"), 2, prefix);
    return result_text(r.fire_body(body));
  };
  auto find = [&](const std::string& prefix) {
    return r.find_body(R"({"path": "src/app/main.py", "prefix": ")" + prefix +
                       R"(", "suffix": "", "prefix_includes_beginning": true})");
  };
  // The first query makes the empty entry; the second continues it.
  ASSERT_EQ(fire(""), "ok null");
  ASSERT_EQ(fire("def hello"), "ok null");
  // Each fire sends one state to the engine; only the second, for "def hello", is examined.
  auto sent = r.sent();
  ASSERT_EQ(sent.size(), 2u);
  // Only the last path component is sent, "main.py" out of "src/app/main.py".
  EXPECT_EQ(sent[1].path, "main.py");
  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  // value() stops the test if the text cannot be encoded.
  auto ids = [&](const char* text) {
    return orvel::gpt_encode_ordinary(encoder, text).value().ids;
  };
  // The prefix "def hello" is split at its last token: stable holds the ids of "def", unstable
  // those of " hello".
  ASSERT_EQ(sent[1].stable.tokens, ids("def"));
  ASSERT_EQ(sent[1].unstable, ids(" hello"));

  // Before the engine has answered: success, nothing to offer.
  auto early = find("def hello");
  ASSERT_TRUE(early);
  // old_prefix is the text of the unstable tokens, and each completion text starts from it, as "
  // hello_world():" below shows.
  EXPECT_EQ(json::write_compact(*early), R"({"old_prefix":" hello","completions":[]})");

  // The engine's tree for the stable tokens: " hello" "_world" "():" then a newline.
  TokenTree tree;
  // operator[] creates one child per token, so the tree is a single chain with nll 0.01 on every
  // node.
  TokenTree* node = &tree;
  for (TokenId t : ids(" hello_world():\n")) {
    node = &node->children[t];
    node->nll = 0.01f;
  }
  // The tree is answered for sent[1].stable, the prefix of "def" that the second fire carried.
  r.engine_answers(sent[1].stable, tree);
  auto found = find("def hello");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["old_prefix"], " hello");
  ASSERT_FALSE((*found)["completions"].empty());
  // The completion stops before the newline at the end of the chain.
  EXPECT_EQ((*found)["completions"][0]["text"], " hello_world():");
  EXPECT_EQ(json::write_compact((*found)["completions"][0]["client_kind"]),
            R"({"Local":"Public"})");
  // sent() was drained above, so these two states come from the two FindCompletions calls, one
  // each.
  EXPECT_EQ(r.sent().size(), 2u);  // each FindCompletions hands its state on too

  // One more character: " hello" has become stable, the new entry's tree is
  // the cached one below it, and it answers at once without the engine.
  auto typed = find("def hello_");
  ASSERT_TRUE(typed);
  // old_prefix shrinks to "_", and the completion no longer repeats the now stable " hello".
  EXPECT_EQ((*typed)["old_prefix"], "_");
  ASSERT_FALSE((*typed)["completions"].empty());
  EXPECT_EQ((*typed)["completions"][0]["text"], "_world():");
}

TEST(CompletionRoutes, ASpeculationTravelsWithTheStateAndItsFailureStillSucceeds) {
  Routes r;
  test_support::CapturedLog log;
  auto fire = [&](const std::string& speculation) {
    // cached_only is true here, and the speculation object is spliced in raw.
    return result_text(r.fire_body(
        R"({"path": "a.py", "prefix": "x = ab", "prefix_includes_beginning": true, "public": true, )"
        R"("cached_only": true, "speculation": )" +
        speculation + "}"));
  };
  ASSERT_EQ(fire("null"), "ok null");
  // speculate_before "b" ends the prefix "x = ab", so "bcd" takes its place and the speculative
  // tokens are those of " abcd", as checked below.
  ASSERT_EQ(fire(R"({"speculate_before": "b", "speculate_after": "bcd"})"), "ok null");
  // "xb" does not end "x = ab", so encoding the speculation fails; the failure is logged once and
  // the fire still answers null.
  ASSERT_EQ(fire(R"({"speculate_before": "xb", "speculate_after": "bcd"})"), "ok null");
  auto sent = r.sent();
  ASSERT_EQ(sent.size(), 3u);
  // Neither the null speculation nor the failed one leaves a speculation in the sent state.
  EXPECT_FALSE(sent[0].speculative);
  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  EXPECT_EQ(sent[1].speculative, orvel::gpt_encode(encoder, " abcd").value().ids);
  EXPECT_FALSE(sent[2].speculative);
  EXPECT_EQ(log.containing("Failed to encode speculative string: Error(BeforeDoesNotMatch").size(),
            1u);
}

TEST(CompletionRoutes, AClosedEngineChannelGivesEmptySuccesses) {
  Routes r;
  test_support::CapturedLog log;
  // Dropping the receiver closes the channel, so each later send to the engine fails.
  r.engine.reset();
  // A failed send does not fail the route: the fire still answers null.
  EXPECT_EQ(
      result_text(r.fire_body(
          R"({"path": "a.py", "prefix": "x", "prefix_includes_beginning": true, "public": true, "cached_only": true})")),
      "ok null");
  auto found = r.find_body(
      R"({"path": "a.py", "prefix": "x", "suffix": "", "prefix_includes_beginning": true})");
  ASSERT_TRUE(found);
  // With nothing cached and no engine, the find answers success with no completions and an empty
  // old_prefix.
  EXPECT_EQ(json::write_compact(*found), R"({"old_prefix":"","completions":[]})");
  // One log line for the fire and one for the find, each from its failed send.
  EXPECT_EQ(log.containing("Connection to orvel server is closed.").size(), 2u);
}

TEST(GetLogsRoute, TheBuffersLinesOldestFirstAndKept) {
  auto buffer = std::make_shared<log_buffer::LogBuffer>();
  // The buffer is a process-wide global, so the test installs its own and replaces it again at the
  // end.
  log_buffer::shared_log_buffer::set_shared_log_buffer(buffer);
  FramedRoute<GetLogsRoute> route;
  // Only a null body is accepted; an empty object or array is refused as a bad body.
  EXPECT_EQ(result_text(route.handle(1, nullptr)), R"(ok {"log":[]})");
  EXPECT_EQ(result_text(route.handle(1, parse("{}"))), kBadBody);
  EXPECT_EQ(result_text(route.handle(1, parse("[]"))), kBadBody);
  EXPECT_EQ(
      result_text(route.handle(0, nullptr)),
      R"(RoutingError { status: UnknownVersion, body: {"message":"No version 0 for route `GetLogs`"} })");
  for (int i = 0; i < 2005; ++i) buffer->log_to_buffer("line " + std::to_string(i));
  auto first = route.handle(1, nullptr);
  auto second = route.handle(2, nullptr);
  ASSERT_TRUE(first);
  // Reading does not drain: reads at versions 1 and 2 return the same lines.
  EXPECT_EQ(*first, *second);
  ASSERT_EQ((*first)["log"].size(), 2000u);
  EXPECT_EQ((*first)["log"][0], "line 5");
  EXPECT_EQ((*first)["log"][1999], "line 2004");
  // A fresh buffer replaces this one, so the 2005 lines here are not seen by later tests that read
  // the global.
  log_buffer::shared_log_buffer::set_shared_log_buffer(log_buffer::create_log_buffer());
}

}  // namespace
}  // namespace orvel_endpoints::local::handlers

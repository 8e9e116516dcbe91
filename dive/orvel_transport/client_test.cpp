/*
 * Tests the client's way to the engine and back: the file name cut from a path, a single send of a
 * pending editor state even after a move, the logging of a closed channel, how merge_token_tree
 * lines a tree up with an entry's tokens and overwrites only scored nodes, the storing of replies
 * in the current entry, and the poisoning of the shared lock after a panic.
 */
#include "dive/orvel_transport/client.h"

#include <gtest/gtest.h>

#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "dive/orvel_transport/longest_prefix_match.h"
#include "dive/orvel_transport/test_support.h"

namespace orvel_transport {
namespace {

using cpu_model::user_thread::kUnscoredNll;
using testing::ClientFixture;

TEST(SendToEngine, SendsTheFileNameOfThePath) {
  // Each pair is a path and the name sent for it: a trailing separator is skipped, so "src\\app/"
  // gives "app"; "src/..", "" and "/" yield no usable name and come back whole; a byte that is not
  // valid UTF-8 comes back replaced by to_utf8_lossy.
  const std::pair<std::string, std::string> cases[] = {
      {"src/app/main.py", "main.py"},
      {"C:\\work\\app\\main.py", "main.py"},
      {"src\\app/", "app"},
      {"main.py", "main.py"},
      {"src/..", "src/.."},
      {"", ""},
      {"/", "/"},
      {"dir/na\xffme", "na\xef\xbf\xbdme"},
  };
  for (const auto& [path, sent] : cases) EXPECT_EQ(editor_file_name(path), sent) << path;

  ClientFixture f;
  {
    PendingEditorState pending("src/app/main.py", PartialPrefix{{1, 2}, 7}, {3}, f.client->encoder,
                               f.client->engine_sender);
    pending.speculative = std::vector<TokenId>{4};
    // Moving into the parameter clears the local's sender, so only the parameter's give_up sends;
    // the local's destructor at the end of the block finds no sender and returns.
    send_to_engine(std::move(pending));
  }
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);  // once, though the moved-from state also ended
  EXPECT_EQ(sent[0].path, "main.py");
  EXPECT_EQ(sent[0].stable, (PartialPrefix{{1, 2}, 7}));
  EXPECT_EQ(sent[0].unstable, std::vector<TokenId>{3});
  EXPECT_EQ(sent[0].speculative, std::vector<TokenId>{4});
}

TEST(SendToEngine, AClosedChannelIsLoggedAndIgnored) {
  ClientFixture f;
  test_support::CapturedLog log;
  PendingEditorState pending("a.py", {}, {}, f.client->encoder, f.client->engine_sender);
  // With the fixture's engine reset the send returns false, which give_up logs at INFO and
  // otherwise ignores.
  f.engine.reset();
  send_to_engine(std::move(pending));
  EXPECT_TRUE(log.has_line("INFO orvel_transport::client Connection to orvel server is closed."));
}

TokenTree leaf(float nll) {
  return TokenTree{nll, {}};
}

struct MergeCase {
  const char* name;
  std::vector<TokenId> entry;
  PartialPrefix prefix;
  // Where the incoming tree (root nll 0.5 with child 100 at nll 0.25, and
  // child 7 at 0.125 whose child 100 has nll 0.0625) ends up in the entry's
  // tree, as a path from its root; none when it is dropped.
  std::optional<std::vector<TokenId>> lands_at;
  bool descended_by_7 = false;
};

// With entry {5,6,7}, prefix {6,7} from index 1 lines up fully and lands at the root; {6,7,8}
// hangs the tree below child 8 with an unscored root; {6} leaves the entry's token 7 over, so only
// the incoming child 7 is merged; {9} differs from 6, and a start of 2 lies past a one-token
// entry, so both are dropped.
TEST(MergeTokenTree, LinesTheEnginesPrefixUpWithTheEntrysTokens) {
  const MergeCase cases[] = {
      {"same prefix", {5, 6, 7}, {{6, 7}, 1}, std::vector<TokenId>{}},
      {"engine goes further", {5, 6, 7}, {{6, 7, 8}, 1}, std::vector<TokenId>{8}},
      {"entry goes further", {5, 6, 7}, {{6}, 1}, std::vector<TokenId>{}, true},
      {"differing token", {5, 6}, {{9}, 1}, std::nullopt},
      {"start beyond the entry", {5}, {{}, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    TokenTree incoming{0.5f, {}};
    incoming.children[100] = leaf(0.25f);
    incoming.children[7] = TokenTree{0.125f, {}};
    incoming.children[7].children[100] = leaf(0.0625f);
    TokenTree root;
    merge_token_tree(c.entry, Inform{c.prefix, incoming}, root);
    if (!c.lands_at) {
      EXPECT_EQ(root, TokenTree{}) << c.name;
      continue;
    }
    const TokenTree* node = &root;
    for (TokenId t : *c.lands_at) node = &node->children.at(t);
    TokenTree expected = c.descended_by_7 ? incoming.children[7] : incoming;
    // Below the entry's root the engine's root stands for a token that it
    // never scored.
    if (!c.lands_at->empty()) expected.nll = kUnscoredNll;
    EXPECT_EQ(*node, expected) << c.name;
  }
}

// An empty entry and an empty prefix put the tree at the root: the root and node 1 take the
// incoming scores, node 1/3 is added, and nodes 1/2 and 9, which only the entry has, keep 4.0 and
// 5.0.
TEST(MergeTokenTree, OverwritesTheNodesItHasAndKeepsTheOthers) {
  TokenTree root{2.0f, {}};
  root.children[1] = TokenTree{3.0f, {}};
  root.children[1].children[2] = leaf(4.0f);
  root.children[9] = leaf(5.0f);
  TokenTree incoming{0.5f, {}};
  incoming.children[1] = TokenTree{0.25f, {}};
  incoming.children[1].children[3] = leaf(0.125f);
  merge_token_tree({}, Inform{{}, incoming}, root);
  EXPECT_EQ(root.nll, 0.5f);
  EXPECT_EQ(root.children.at(1).nll, 0.25f);
  EXPECT_EQ(root.children.at(1).children.at(2).nll, 4.0f);
  EXPECT_EQ(root.children.at(1).children.at(3).nll, 0.125f);
  EXPECT_EQ(root.children.at(9).nll, 5.0f);
}

TEST(MergeTokenTree, UnscoredNodesKeepTheScoresTheEntryHas) {
  // The entry scored token 8 itself; a tree for a prefix one token further
  // arrives, with a node the engine made on the way without a score.
  TokenTree root{0.0f, {}};
  root.children[8] = TokenTree{1.5f, {}};
  root.children[8].children[3] = leaf(0.75f);
  TokenTree incoming{0.0f, {}};
  incoming.children[3] = TokenTree{kUnscoredNll, {}};
  incoming.children[3].children[4] = leaf(0.25f);
  // Entry {5,6} against prefix {5,6,8} leaves token 8 over, so the tree goes below child 8 and its
  // root is made unscored first; thus child 8 keeps 1.5 rather than taking the incoming 0.0.
  merge_token_tree({5, 6}, Inform{{{5, 6, 8}, 0}, incoming}, root);
  EXPECT_EQ(root.children.at(8).nll, 1.5f);
  EXPECT_EQ(root.children.at(8).children.at(3).nll, 0.75f);
  EXPECT_EQ(root.children.at(8).children.at(3).children.at(4).nll, 0.25f);
  // A token the entry never scored stays unscored: the engine's root value
  // is no probability of it.
  TokenTree fresh{0.0f, {}};
  merge_token_tree({5, 6}, Inform{{{5, 6, 9}, 0}, incoming}, fresh);
  EXPECT_EQ(fresh.nll, 0.0f);
  EXPECT_EQ(fresh.children.at(9).nll, kUnscoredNll);
  EXPECT_EQ(fresh.children.at(9).children.at(3).children.at(4).nll, 0.25f);
}

TEST(ReceiveClientMessages, StoresTreesInTheCurrentEntry) {
  ClientFixture f;
  test_support::CapturedLog log;
  // The reply handler shares this client with the test, so each lock the test takes must be
  // released before on_reply locks it again.
  auto shared = std::make_shared<SharedCompletionClient>(std::move(*f.client));
  auto on_reply = receive_client_messages(shared);

  // Before any prefix choice: nowhere to store it.
  on_reply(Tagged<Inform>{Inform{{}, leaf(1.0f)}, {}});
  EXPECT_TRUE(log.has_line("ERROR orvel_transport::client current not found, not updating!"));
  {
    auto client = shared->lock();
    // Set although the Inform was dropped: handle_engine_reply marks the engine reachable before
    // it looks for a current entry.
    EXPECT_TRUE(client->engine_reachable);
    ASSERT_TRUE(choose_longest_prefix_match(*client, PrefixRequest{"a.py", "", {}, true}));
    // Cleared so that the next assertion shows a Pong alone sets it again; the prefix choice had
    // set it from its probe send.
    client->engine_reachable = false;
  }
  on_reply(Pong{});
  EXPECT_TRUE(shared->lock()->engine_reachable);
  shared->lock()->engine_reachable = false;
  on_reply(AuthSuccessful{});
  EXPECT_TRUE(shared->lock()->engine_reachable);
  // The empty prefix from index 0 merges at the current entry's root, so the leaf's 0.75 becomes
  // that root's score, as the last assertion checks.
  on_reply(Tagged<Inform>{Inform{{}, leaf(0.75f)}, {}});
  EXPECT_TRUE(log.has_line("TRACE orvel_transport::client Orvel Client Message received: Pong"));
  EXPECT_TRUE(
      log.has_line("TRACE orvel_transport::client Orvel Client Message received: AuthSuccessful"));
  EXPECT_TRUE(log.has_line(
      "TRACE orvel_transport::client Orvel Client Message received: Inform(Tagged { content: "
      "Inform { prefix: PartialPrefix { tokens: [], start_index: 0 }, tree: TokenTree { nll: "
      "0.75, children: {} } }, tag: Tag { sender_time_offset: 0 } })"));
  EXPECT_EQ(shared->lock()->state.cache[0].tree.nll, 0.75f);
}

TEST(SharedCompletionClient, APanicUnderTheLockPoisonsIt) {
  ClientFixture f;
  SharedCompletionClient shared(std::move(*f.client));
  // run_catching_panics reports false when the function panicked; the guard is still held at the
  // panic, which poisons the mutex.
  EXPECT_FALSE(panic_support::run_catching_panics([&] {
    auto client = shared.lock();
    panic_support::panic("inside");
  }));
  // A later lock panics itself, with the message the SharedCompletionClient constructor passed to
  // the mutex.
  auto info = panic_support::run_until_panic([&] { auto client = shared.lock(); });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->message, "called `Result::unwrap()` on an `Err` value");
}

}  // namespace
}  // namespace orvel_transport

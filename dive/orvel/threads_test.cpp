/*
 * Checks that two encoder instances built together on two threads work independently. Each thread
 * encodes its own file 30 times and must get the same ids every time. Both must see the same
 * tables, keep separate word caches and match a fresh single-threaded instance.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel/test_util.h"

namespace orvel {
namespace {

TEST(EncoderThreads, TwoInstancesOnTwoThreadsShareTablesAndKeepSeparateCaches) {
  const std::string text_a = test_util::read_file(CORVANE_TESTDATA_DIR "/sources/inventory.py");
  const std::string text_b = test_util::read_file(CORVANE_TESTDATA_DIR "/sources/router.go");
  struct Seen {
    GptEncoder encoder;
    std::vector<TokenId> first;
    bool stable = true;
  };
  Seen a, b;
  // With a count of 2, neither thread passes arrive_and_wait until both have arrived.
  std::latch start(2);
  auto work = [&](Seen& seen, const std::string& text) {
    start.arrive_and_wait();  // both may reach the first build together
    // The encoder is built inside the thread so that both may race on the first build of the
    // shared tables.
    seen.encoder = shared_gpt_encoder();
    for (int i = 0; i < 30; ++i) {
      auto encoded = gpt_encode(seen.encoder, text);
      // A failed encode marks the run unstable and ends this thread's loop early.
      if (!encoded) {
        seen.stable = false;
        return;
      }
      if (i == 0) seen.first = encoded->ids;
      // Later passes can be served from the word cache, yet they must still equal the first pass.
      if (encoded->ids != seen.first) seen.stable = false;
    }
  };
  // std::thread copies its arguments unless they are wrapped, so std::ref and std::cref hand the
  // lambda a, b and the texts themselves.
  std::thread ta(work, std::ref(a), std::cref(text_a));
  std::thread tb(work, std::ref(b), std::cref(text_b));
  ta.join();
  tb.join();

  EXPECT_TRUE(a.stable);
  EXPECT_TRUE(b.stable);
  // Equal vocabularies, merges and split patterns show both instances got the same shared tables.
  EXPECT_EQ(a.encoder.token_ids, b.encoder.token_ids);
  EXPECT_EQ(a.encoder.merge_ranks, b.encoder.merge_ranks);
  EXPECT_EQ(a.encoder.split_pattern, b.encoder.split_pattern);
  // Each cache holds its own thread's words only.
  EXPECT_TRUE(a.encoder.word_cache.contains(" inventory"));
  EXPECT_FALSE(b.encoder.word_cache.contains(" inventory"));
  EXPECT_TRUE(b.encoder.word_cache.contains(" router"));
  EXPECT_FALSE(a.encoder.word_cache.contains(" router"));

  // The same ids as one thread alone with a fresh instance.
  GptEncoder alone = shared_gpt_encoder();
  // The same instance encodes both texts, so its cache carries words from the first call into the
  // second.
  EXPECT_EQ(gpt_encode(alone, text_a)->ids, a.first);
  EXPECT_EQ(gpt_encode(alone, text_b)->ids, b.first);
}

}  // namespace
}  // namespace orvel

// The developer tool on a small model written by the model writer: its list
// of best scores is the engine's, evaluated in chunks of 16 tokens.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <sstream>

#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"
#include "dive/cpu_model/forward.h"
#include "tools/model_writer/model_writer.h"

namespace {

namespace fs = std::filesystem;

// The tool's rows are compared with scores the test computes directly from the engine, using the
// same file and the same token list.
TEST(NextToken, PrintsTheEnginesBestScoresForALongTokenList) {
  test_support::TempDir dir("next_token");
  fs::path file = dir / "tiny.corvanemodel";
  const std::string bin = CORVANE_BIN_DIR;
  std::string hash =
      test_support::run_program(bin + "/model_writer",
                                {"--out", file.string(), "--layers", "2", "--heads", "2", "--width",
                                 "32", "--vocab", "300", "--seed", "4"})
          .out;
  // Trimming the trailing newline leaves just the 8-digit hash.
  hash.erase(hash.find_last_not_of("\n") + 1);
  ASSERT_EQ(hash.size(), 8u) << hash;

  std::vector<std::uint32_t> tokens;
  std::string list;
  // Every third token is 198 and the rest are i·13 mod 300, so i = 1, 2, 4 give 13, 26, 52. The 21
  // tokens make one full slice of 16 and a second of 5.
  for (std::uint32_t i = 0; i < 21; ++i) {
    tokens.push_back(i % 3 == 0 ? 198 : i * 13 % 300);
    list += (i ? "," : "") + std::to_string(tokens.back());
  }
  std::string out =
      test_support::run_program(
          bin + "/next_token",
          {"--model", file.string(), "--hash", hash, "--layers", "2", "--heads", "2", "--width",
           "32", "--vocab", "300", "--language", "7", "--top", "5", "--tokens", list})
          .out;

  // The fields not set here keep the struct's defaults.
  model_writer::Architecture arch;
  arch.n_layers = 2;
  arch.n_head = 2;
  arch.width = 32;
  arch.vocab = 300;
  auto params = model_writer::tensor_list(arch);
  auto loaded = model_file_protocol::load_model_file(file, params, hash);
  ASSERT_TRUE(loaded.has_value());
  auto store = std::make_shared<const model_file_protocol::LoadedModelFile>(std::move(*loaded));
  auto model = cpu_model::build_cpu_model(store, 2, 2);
  ASSERT_TRUE(model.has_value());
  std::vector<float> scores;
  for (std::size_t at = 0; at < tokens.size(); at += 16) {
    std::vector<std::uint32_t> chunk(tokens.begin() + at,
                                     tokens.begin() + std::min(tokens.size(), at + 16));
    // The past is rebuilt as every token before the slice, matching the tool's growing past.
    std::vector<std::uint32_t> past(tokens.begin(), tokens.begin() + at);
    auto s = cpu_model::evaluate_next_token_logits(*model, {{chunk, 7, past}});
    ASSERT_TRUE(s.has_value());
    scores.assign((*s)[0].begin(), (*s)[0].end());
  }
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  // A stable sort keeps the lower id first among equal scores, the same tie rule the tool uses.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

  std::istringstream lines(out);
  std::string line;
  std::size_t rank = 0;
  while (std::getline(lines, line)) {
    // Lines that start with "#" are header lines.
    if (line.starts_with("#")) continue;
    std::istringstream fields(line);
    std::size_t r, id;
    float score, probability;
    ASSERT_TRUE(fields >> r >> id >> score >> probability) << line;
    EXPECT_EQ(r, rank + 1);
    EXPECT_EQ(id, order[rank]) << line;
    // The tool prints scores with %.6g, six significant digits, so they are compared within a
    // tolerance.
    EXPECT_NEAR(score, scores[id], 1e-5f) << line;
    EXPECT_GT(probability, 0.0f);
    ++rank;
  }
  // With --top 5 exactly five ranked rows must appear.
  EXPECT_EQ(rank, 5u) << out;
}

}  // namespace

// A model of the smallest built-in size, written by the model writer to a
// file, read back by the model-file reader, assembled and evaluated; its
// scores match the independent computation (tools/golden/golden.py).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/test_support/temp_dir.h"
#include "dive/cpu_model/forward.h"
#include "dive/matmul/fp16.h"
#include "tools/model_writer/model_writer.h"

namespace cpu_model {
namespace {

namespace fs = std::filesystem;
using orvel_protocol::ModelSize;

// Hashes a score row with 64-bit FNV-1a over its raw fp16 bits and returns the hash as 16
// lowercase hex digits, the form the fixture stores.
std::string fnv1a64(const std::vector<f16>& row) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (f16 v : row) {
    // Each value contributes its low byte first, then its high byte, so the hash depends on that
    // byte order as well as on the bits.
    for (unsigned byte : {v & 0xffu, static_cast<unsigned>(v >> 8)}) {
      h = (h ^ byte) * 0x100000001b3ull;
    }
  }
  // Sixteen hex digits plus the terminating null; %016llx pads with leading zeros so every hash
  // has the same width.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

TEST(EndToEnd, SmallestBuiltInSizeFromAWrittenFileMatchesTheGoldenScores) {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/golden_xsmall.json");
  ASSERT_TRUE(in);
  auto fixture = nlohmann::json::parse(in);
  ASSERT_EQ(fixture["model"]["seed"], 1);

  test_support::TempDir dir("cpu_model_e2e");
  fs::path file = dir / "xsmall.corvanemodel";
  auto params = model_writer::tensor_list(model_writer::architecture_of(ModelSize::XSmall));
  model_writer::HeaderChoice header;
  header.form = model_writer::HeaderForm::Current;
  header.languages = std::vector<std::string>{"Python", "Rust"};
  auto written = model_writer::write_model_file(file, params, 1, header);
  ASSERT_TRUE(written.has_value()) << written.error();

  // Read back with the hash the writer reported, for the same built-in size the parameters were
  // made for.
  auto loaded = model_file_protocol::read_model_file(file, ModelSize::XSmall, written->hash);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  auto store = std::make_shared<const model_file_protocol::LoadedModelFile>(std::move(*loaded));
  EXPECT_EQ(store->languages()->size(), 2u);
  auto model = build_cpu_model(store, 6, 12);
  ASSERT_TRUE(model.has_value()) << model.error().debug();
  EXPECT_EQ(model->vocab_size(), 50257u);
  EXPECT_EQ(model->d_model, 768u);

  // Each call in the fixture is one batch; each of its inputs gives tokens, a language id and the
  // past tokens.
  for (const auto& call : fixture["calls"]) {
    std::vector<ModelInput> batch;
    for (const auto& i : call["inputs"]) {
      batch.push_back({i["tokens"].get<std::vector<std::uint32_t>>(), i["language_id"].get<int>(),
                       i["past_tokens"].get<std::vector<std::uint32_t>>()});
    }
    auto scores = evaluate_next_token_logits(*model, std::move(batch));
    ASSERT_TRUE(scores.has_value()) << scores.error().debug();
    ASSERT_EQ(scores->size(), call["expected"].size());
    for (std::size_t k = 0; k < scores->size(); ++k) {
      const auto& want = call["expected"][k];
      std::vector<f16> row;
      // Scores are narrowed to fp16 before comparison, so the test matches the golden values to
      // the bit at fp16 precision rather than in single precision.
      for (float s : (*scores)[k]) row.push_back(matmul::float_to_fp16(s));
      EXPECT_EQ(fnv1a64(row), want["fnv1a64"].get<std::string>()) << "input " << k;
      // Each top entry is a pair of a token index and the expected raw fp16 bit pattern of that
      // token's score.
      for (const auto& top : want["top"]) {
        EXPECT_EQ(row[top[0].get<std::size_t>()], top[1].get<int>()) << "token " << top[0];
      }
    }
  }
}

}  // namespace
}  // namespace cpu_model

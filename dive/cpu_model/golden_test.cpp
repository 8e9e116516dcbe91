// The engine against outputs computed independently (tools/golden/golden.py,
// numpy in single precision with the same fp16 rounding points and the C
// library's expf and tanh). Every score must match bit for bit, for models
// built from seeded stores and for one read from a written model file.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/test_support/temp_dir.h"
#include "dive/cpu_model/forward.h"
#include "dive/cpu_model/testing/test_support.h"
#include "dive/matmul/fp16.h"
#include "tools/model_writer/model_writer.h"

namespace cpu_model {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvel_protocol::ModelSize;

json read_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/golden_" + name + ".json");
  if (!in) throw std::runtime_error("missing fixture " + name);
  return json::parse(in);
}

std::string hex_of(std::span<const f16> row) {
  std::string out;
  char buf[5];
  for (f16 h : row) {
    // Little-endian bytes, as the fixture writes them.
    std::snprintf(buf, sizeof buf, "%02x%02x", h & 0xff, h >> 8);
    out += buf;
  }
  return out;
}

std::string fnv1a64(std::span<const f16> row) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (f16 v : row) {
    for (unsigned byte : {v & 0xffu, static_cast<unsigned>(v >> 8)}) {
      h = (h ^ byte) * 0x100000001b3ull;
    }
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

model_writer::Architecture architecture(const json& m) {
  model_writer::Architecture arch;
  arch.n_layers = m["layers"];
  arch.n_head = m["heads"];
  arch.width = m["width"];
  arch.vocab = m["vocab"];
  arch.positions = m["positions"];
  arch.language_rows = m["language_rows"];
  return arch;
}

std::vector<ModelInput> inputs_of(const json& call) {
  std::vector<ModelInput> batch;
  for (const auto& i : call["inputs"]) {
    batch.push_back({i["tokens"].get<std::vector<std::uint32_t>>(), i["language_id"].get<int>(),
                     i["past_tokens"].get<std::vector<std::uint32_t>>()});
  }
  return batch;
}

void expect_row(const json& expected, std::span<const f16> row, const std::string& where) {
  if (expected.is_string()) {
    EXPECT_EQ(hex_of(row), expected.get<std::string>()) << where;
    return;
  }
  EXPECT_EQ(fnv1a64(row), expected["fnv1a64"].get<std::string>()) << where;
  for (const auto& top : expected["top"]) {
    std::size_t id = top[0];
    ASSERT_LT(id, row.size());
    EXPECT_EQ(row[id], top[1].get<int>()) << where << " token " << id;
  }
}

// Runs every call of a fixture on `model` and checks the scores of each.
void check_fixture(const json& fixture, CpuModel& model) {
  int call_index = 0;
  for (const auto& call : fixture["calls"]) {
    std::string where = "call " + std::to_string(call_index++);
    const auto& expected = call["expected"];
    if (call["mode"] == "all") {
      auto scores = evaluate_model(model, inputs_of(call));
      ASSERT_TRUE(scores.has_value()) << scores.error().debug();
      const std::size_t v = model.vocab_size();
      ASSERT_EQ(scores->size(), expected.size() * v) << where;
      for (std::size_t r = 0; r < expected.size(); ++r) {
        expect_row(expected[r], scores->subspan(r * v, v), where + " row " + std::to_string(r));
      }
    } else {
      auto scores = evaluate_next_token_logits(model, inputs_of(call));
      ASSERT_TRUE(scores.has_value()) << scores.error().debug();
      ASSERT_EQ(scores->size(), expected.size()) << where;
      for (std::size_t k = 0; k < expected.size(); ++k) {
        // The widened scores narrow back exactly to the fp16 scores.
        std::vector<f16> row;
        for (float s : (*scores)[k]) row.push_back(matmul::float_to_fp16(s));
        expect_row(expected[k], row, where + " input " + std::to_string(k));
      }
    }
  }
}

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, ScoresMatchTheIndependentComputationBitForBit) {
  json fixture = read_fixture(GetParam());
  const auto& m = fixture["model"];
  auto arch = architecture(m);
  auto store = testing::seeded_store(arch, m["seed"], m["zero"].get<std::vector<std::string>>());
  CpuModel model = testing::build_or_die(store, arch);
  check_fixture(fixture, model);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Golden, ::testing::Values("plain", "languages", "capacity"));

// A model of the smallest built-in size, written by the model writer to a
// file, read back by the model-file reader, assembled and evaluated.
TEST(EndToEnd, SmallestBuiltInSizeFromAWrittenFileMatchesTheGoldenScores) {
  json fixture = read_fixture("xsmall");
  ASSERT_EQ(fixture["model"]["seed"], 1);

  test_support::TempDir dir("cpu_model_e2e");
  fs::path file = dir / "xsmall.corvanemodel";
  auto params = model_writer::tensor_list(model_writer::architecture_of(ModelSize::XSmall));
  model_writer::HeaderChoice header;
  header.form = model_writer::HeaderForm::Current;
  header.languages = std::vector<std::string>{"Python", "Rust"};
  auto written = model_writer::write_model_file(file, params, 1, header);
  ASSERT_TRUE(written.has_value()) << written.error();

  auto loaded = model_file_protocol::read_model_file(file, ModelSize::XSmall, written->hash);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  auto store = std::make_shared<const model_file_protocol::LoadedModelFile>(std::move(*loaded));
  EXPECT_EQ(store->languages()->size(), 2u);
  auto model = build_cpu_model(store, 6, 12);
  ASSERT_TRUE(model.has_value()) << model.error().debug();
  EXPECT_EQ(model->vocab_size(), 50257u);
  EXPECT_EQ(model->d_model, 768u);
  check_fixture(fixture, *model);
}

}  // namespace
}  // namespace cpu_model

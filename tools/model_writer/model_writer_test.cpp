/*
 * Checks the model writer's tensor list, its chain builder and the model_writer program against
 * the loaders that read its output. Tensor lists for built-in sizes must equal the built-in
 * records, so a written file loads wherever a built-in one does. The program tests run the built
 * binary in a temporary folder, take the 8-digit hash it prints and load the file back with that
 * hash, which must match the file's tensor section. The planted test rebuilds the harness's
 * in-memory weights from the same chain and compares them bit for bit with the ones written.
 */
#include "tools/model_writer/model_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"
#include "dive/cpu_model/user_thread/testing/planted_model.h"
#include "dive/model_file_protocol/model_file.h"
#include "dive/orvel/gpt_encoder.h"
#include "shared/orvel_protocol/meta_data_loader.h"

namespace model_writer {
namespace {

namespace fs = std::filesystem;
using orvel_protocol::ModelSize;

TEST(TensorList, BuiltInSizesGiveTheBuiltInRecords) {
  for (auto size : {ModelSize::XSmall, ModelSize::Small, ModelSize::Medium}) {
    EXPECT_EQ(tensor_list(architecture_of(size)),
              orvel_protocol::meta_data_loader::builtin_record(size).params);
  }
}

// The shape here is 26 layers, 2 heads, width 64, vocab 100, 8 positions and 2 language rows, so
// two blocks lie past the built-in order.
TEST(TensorList, BlocksPastTheBuiltInOrderAreAppended) {
  auto list = tensor_list({26, 2, 64, 100, 8, 2});
  // The count is 16 tensors for each of the 26 blocks plus 7 outside the blocks. The last 16
  // entries form block h25, from ln_1/g to mlp/c_proj/b, so the extra blocks come after everything
  // else.
  EXPECT_EQ(list.size(), 16u * 26 + 7);
  EXPECT_EQ(list[list.size() - 16].name, "vars/model/h25/ln_1/g");
  EXPECT_EQ(list.back().name, "vars/model/h25/mlp/c_proj/b");
  EXPECT_EQ(list.back().dims, std::vector<std::uint64_t>{64});
}

TEST(ModelWriterProgram, WritesATinyModelAndPrintsItsHash) {
  test_support::TempDir dir("model_writer");
  fs::path out = dir / "tiny.model";
  auto run = test_support::run_program(
      std::string(CORVANE_BIN_DIR) + "/model_writer",
      {"--out",       out.string(), "--layers",       "2",   "--heads", "2", "--width",  "32",
       "--vocab",     "50",         "--positions",    "8",   "--seed",  "5", "--header", "current",
       "--languages", "Go,Lua",     "--display-name", "Tiny"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string& printed = run.out;
  // The output is the 8 hexadecimal digits and a newline, so 9 characters.
  ASSERT_EQ(printed.size(), 9u) << printed;
  std::string hash = printed.substr(0, 8);

  // The fields follow the flags in order: layers, heads, width, vocab and positions. The last
  // value, 30, is the struct's default language_rows, as the program got no flag for it.
  auto params = tensor_list({2, 2, 32, 50, 8, 30});
  // Loading with the printed hash fails unless it matches the tensor section, which ties the
  // printed text to the bytes written.
  auto loaded = model_file_protocol::load_model_file(out, params, hash);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded->languages(), (std::vector<std::string>{"Go", "Lua"}));
  EXPECT_EQ(loaded->header().display_name, "Tiny");
  auto wte = loaded->get("vars/model/wte");
  ASSERT_TRUE(wte);
  EXPECT_EQ((*wte)->dims(), (std::vector<std::uint64_t>{50, 32}));
}

// Within "b a c a" the second and fourth tokens are equal, so the chain drops the repeat. A limit
// of 2 cuts it after two tokens, and an empty text or one that does not encode gives an error.
TEST(PlantedChain, TheTextsTokensEachAtItsFirstOccurrence) {
  auto encoder = orvel::shared_gpt_encoder();
  auto ids = orvel::gpt_encode(encoder, "b a c a").value().ids;
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_EQ(ids[1], ids[3]);
  EXPECT_EQ(planted_chain_of_text("b a c a", 100).value(),
            (std::vector<std::uint32_t>{ids[0], ids[1], ids[2]}));
  EXPECT_EQ(planted_chain_of_text("b a c a", 2).value(),
            (std::vector<std::uint32_t>{ids[0], ids[1]}));
  EXPECT_FALSE(planted_chain_of_text("", 10));
  EXPECT_FALSE(planted_chain_of_text("\xff", 10));
}

TEST(ModelWriterProgram, WritesAPlantedXSmallModelWithTheHarnesssWeights) {
  test_support::TempDir dir("model_writer");
  fs::path out = dir / "planted.model";
  const std::string text = "def hello_world():";
  auto run =
      test_support::run_program(std::string(CORVANE_BIN_DIR) + "/model_writer",
                                {"--out", out.string(), "--size", "xsmall", "--planted", text});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string hash = run.out.substr(0, 8);

  auto arch = architecture_of(ModelSize::XSmall);
  auto loaded = model_file_protocol::load_model_file(out, tensor_list(arch), hash);
  ASSERT_TRUE(loaded) << loaded.error().display();
  cpu_model::user_thread::PlantedModelPlan description;
  // This rebuilds the harness description from the same text and the XSmall shape, so
  // planted_weights yields the weights the program should have written.
  description.chain = planted_chain_of_text(text, 767).value();
  description.width = arch.width;
  description.n_layers = arch.n_layers;
  description.n_head = arch.n_head;
  auto planted = cpu_model::user_thread::planted_weights(description);
  for (const char* name : {"vars/model/wte", "vars/model/h0/mlp/c_fc/w",
                           "vars/model/h0/mlp/c_proj/w", "vars/model/h5/ln_2/g"}) {
    auto written = (*loaded->get(name))->data();
    auto expected = (*planted->get(name))->data();
    ASSERT_EQ(written.size(), expected.size()) << name;
    // The values are compared by their bytes rather than with ==, so any bit difference fails,
    // including +0 against -0.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin(), [](auto a, auto b) {
      return std::memcmp(&a, &b, sizeof a) == 0;
    })) << name;
  }

  // A planted model needs a built-in size, so combining --planted with a custom --layers shape
  // must end with a nonzero exit.
  auto refused = test_support::run_program(
      std::string(CORVANE_BIN_DIR) + "/model_writer",
      {"--out", (dir / "x").string(), "--layers", "1", "--planted", text});
  EXPECT_NE(refused.exit_code, 0);
}

}  // namespace
}  // namespace model_writer

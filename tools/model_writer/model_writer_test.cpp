#include "tools/model_writer/model_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"
#include "dive/model_file_protocol/model_file.h"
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

TEST(TensorList, BlocksPastTheBuiltInOrderAreAppended) {
  auto list = tensor_list({26, 2, 64, 100, 8, 2});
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
  ASSERT_EQ(printed.size(), 9u) << printed;
  std::string hash = printed.substr(0, 8);

  auto params = tensor_list({2, 2, 32, 50, 8, 30});
  auto loaded = model_file_protocol::load_model_file(out, params, hash);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded->languages(), (std::vector<std::string>{"Go", "Lua"}));
  EXPECT_EQ(loaded->header().display_name, "Tiny");
  auto wte = loaded->get("vars/model/wte");
  ASSERT_TRUE(wte);
  EXPECT_EQ((*wte)->dims(), (std::vector<std::uint64_t>{50, 32}));
}

}  // namespace
}  // namespace model_writer
